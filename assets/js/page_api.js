(function () {
  if (window.__DESKTOP__) return;
  var doc = document;
  var parse = JSON.parse, stringify = JSON.stringify;
  var Custom = CustomEvent;
  var pending = new Map();
  var callbacks = new Map();
  var nextCall = 1, nextCallback = 1;

  doc.addEventListener('__desktop_reply', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var space = d.indexOf(' ');
    var id = Number(d.slice(0, space));
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    var text = d.slice(space + 3);
    if (d.charAt(space + 1) !== '1') { p.reject(new Error(text)); return; }
    var value;
    try { value = parse(text); } catch (error) { p.reject(error); return; }
    p.resolve(value);
  });

  doc.addEventListener('__desktop_deliver', function (e) {
    var items = parse(e.detail);
    for (var i = 0; i < items.length; i++) {
      var cb = callbacks.get(items[i][0]);
      if (!cb) continue;
      try { cb(items[i][1]); } catch (error) { setTimeout(function () { throw error; }); }
    }
  });

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = stringify({ cmd: cmd, args: args === undefined ? {} : args });
      } catch (error) {
        reject(new Error('Invalid arguments: ' + error.message));
        return;
      }
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      doc.dispatchEvent(new Custom('__desktop_invoke', { detail: id + ' ' + text }));
    });
  }

  function callback(fn) {
    var id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }
  function uncallback(id) { callbacks.delete(id); }

  var event = {
    listen: function (name, handler) {
      var id = callback(function (e) { handler(e); });
      return invoke('plugin:event|listen', { event: name, handler: id }).then(
        function () { return function () { return event.unlisten(name, id); }; },
        function (error) { uncallback(id); throw error; });
    },
    once: function (name, handler) {
      var unlisten = null, done = false;
      return event.listen(name, function (e) {
        if (done) return;
        done = true;
        if (unlisten) unlisten();
        handler(e);
      }).then(function (u) { unlisten = u; if (done) u(); return u; });
    },
    unlisten: function (name, id) {
      uncallback(id);
      return invoke('plugin:event|unlisten', { event: name, eventId: id });
    },
    emit: function (name, payload) {
      return invoke('plugin:event|emit', { event: name, payload: payload });
    },
    emitTo: function (target, name, payload) {
      return invoke('plugin:event|emit_to', { target: target, event: name, payload: payload });
    }
  };

  var D = { invoke: invoke, callback: callback, uncallback: uncallback, event: event };
  Object.defineProperty(window, '__DESKTOP__', { value: D, enumerable: true });
  PLUGIN_SCRIPTS
})();
