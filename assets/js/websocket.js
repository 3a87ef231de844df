
  D.websocket = (function () {
    function bytes(data) {
      if (data instanceof ArrayBuffer) data = new Uint8Array(data);
      else if (ArrayBuffer.isView(data) && !(data instanceof Uint8Array))
        data = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      return Array.from(data);
    }
    function unbase64(text) {
      // The engine's own decoder where it has one: terminal output is the hot path.
      if (Uint8Array.fromBase64) return Uint8Array.fromBase64(text);
      var raw = atob(text), out = new Uint8Array(raw.length);
      for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
      return out;
    }
    function message(m) {
      if (typeof m === 'string') return { type: 'Text', data: m };
      if (m instanceof ArrayBuffer || ArrayBuffer.isView(m)) return { type: 'Binary', data: bytes(m) };
      if (m && (m.type === 'Binary' || m.type === 'Ping' || m.type === 'Pong'))
        return { type: m.type, data: m.data == null ? [] : bytes(m.data) };
      return m;
    }
    function connect(url, options, onMessage) {
      if (typeof options === 'function') { onMessage = options; options = undefined; }
      options = options || {};
      var id = D.callback(function (m) {
        if (m.type === 'Binary' || m.type === 'Ping' || m.type === 'Pong')
          m = { type: m.type, data: unbase64(m.data) };
        if (m.type === 'Close') D.uncallback(id);
        if (onMessage) onMessage(m);
      });
      var headers = options.headers;
      if (typeof Headers !== 'undefined' && headers instanceof Headers)
        headers = Array.from(headers.entries());
      return D.invoke('plugin:websocket|connect', {
        url: url, onMessage: id,
        config: { protocols: options.protocols || [], headers: headers || {} }
      }).then(function (cid) {
        return {
          id: cid,
          send: function (m) {
            return D.invoke('plugin:websocket|send', { id: cid, message: message(m) });
          },
          close: function (code, reason) {
            var data = code === undefined ? null : { code: code, reason: reason || '' };
            return D.invoke('plugin:websocket|send', { id: cid, message: { type: 'Close', data: data } });
          }
        };
      }, function (error) { D.uncallback(id); throw error; });
    }
    return { connect: connect };
  })();
