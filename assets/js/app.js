
  D.app = (function () {
    function get(cmd) { return function () { return D.invoke('plugin:app|' + cmd, {}); }; }
    function listen(event, handler) {
      var cb = D.callback(function (m) { handler(m.payload); });
      return D.invoke('plugin:app|register_listener', { event: event, handler: cb }).then(
        function (id) {
          return function () {
            D.uncallback(cb);
            return D.invoke('plugin:app|remove_listener', { id: id });
          };
        },
        function (error) { D.uncallback(cb); throw error; });
    }
    return {
      getName: get('name'), getVersion: get('version'), getIdentifier: get('identifier'),
      getBundleType: get('bundle_type'), getShellVersion: get('shell_version'), listen: listen
    };
  })();
