
  D.updater = (function () {
    function withProgress(cmd, rid, onEvent) {
      var id = D.callback(function (e) {
        if (e.event === 'Finished') D.uncallback(id);
        if (onEvent) onEvent(e);
      });
      return D.invoke(cmd, { rid: rid, onEvent: id }).then(
        function (v) { return v; }, function (error) { D.uncallback(id); throw error; });
    }
    function Update(m) {
      this.available = true;
      this.rid = m.rid;
      this.currentVersion = m.currentVersion;
      this.version = m.version;
      this.date = m.date;
      this.body = m.body;
      this.notes = m.body;
      this.rawJson = m.rawJson;
    }
    Update.prototype.download = function (onEvent) {
      return withProgress('plugin:updater|download', this.rid, onEvent);
    };
    Update.prototype.install = function () {
      return D.invoke('plugin:updater|install', { rid: this.rid });
    };
    Update.prototype.downloadAndInstall = function (onEvent) {
      return withProgress('plugin:updater|download_and_install', this.rid, onEvent);
    };
    function check() {
      return D.invoke('plugin:updater|check', {}).then(function (m) {
        return m ? new Update(m) : null;
      });
    }
    return { check: check, Update: Update };
  })();
