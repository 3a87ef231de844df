// The page side of the command bridge.
//
// The relay runs in the bridge's own script world, in the top-level frame only. The page API
// (window.__DESKTOP__) runs in the page's world and talks to the relay through DOM events on
// the top-level document, which a cross-origin iframe cannot touch. The relay adds what the
// page cannot forge: the document's address at the moment of the call and a random key made
// for this document, which the native side checks and which tags everything sent back.
#include "shell/bridge.hpp"

#include <string>

namespace tarvex::shell {

namespace {

const char* relay_source = R"JS((function () {
  var handler = window.webkit.messageHandlers.desktop;
  var limit = CALL_LIMIT;
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  var key = Array.prototype.map.call(bytes, function (b) {
    return (b + 256).toString(16).slice(1);
  }).join('');
  var doc = document;
  function answer(id, ok, text) {
    doc.dispatchEvent(new CustomEvent('__desktop_reply', {
      detail: id + ' ' + (ok ? '1' : '0') + ' ' + text
    }));
  }
  doc.addEventListener('__desktop_invoke', function (e) {
    var detail = e.detail;
    if (typeof detail !== 'string') return;
    var space = detail.indexOf(' ');
    if (space < 1) return;
    var id = detail.slice(0, space);
    if (detail.length - space - 1 > limit) {
      answer(id, false, 'Call too large: over ' + limit + ' characters');
      return;
    }
    handler.postMessage({ call: detail.slice(space + 1), url: location.href, key: key }).then(
      function (text) { answer(id, true, text); },
      function (error) { answer(id, false, String(error && error.message || error)); });
  });
  window.__desktop_deliver = function (k, text) {
    if (k === key)
      doc.dispatchEvent(new CustomEvent('__desktop_deliver', { detail: text }));
  };
})();
)JS";

const char* api_source = R"JS((function () {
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
)JS";

void replace(std::string& text, const std::string& what, const std::string& with) {
    text.replace(text.find(what), what.size(), with);
}

} // namespace

std::string relay_script() {
    std::string script = relay_source;
    replace(script, "CALL_LIMIT", std::to_string(call_limit));
    return script;
}

std::string page_api_script(const std::string& plugin_scripts) {
    std::string script = api_source;
    replace(script, "PLUGIN_SCRIPTS", plugin_scripts);
    return script;
}

} // namespace tarvex::shell
