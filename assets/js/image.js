
  D.image = (function () {
    function bytes(data) {
      if (data instanceof ArrayBuffer) data = new Uint8Array(data);
      else if (ArrayBuffer.isView(data) && !(data instanceof Uint8Array))
        data = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      return Array.from(data);
    }
    function wrap(rid) {
      return {
        rid: rid,
        rgba: function () {
          return D.invoke('plugin:image|rgba', { rid: rid }).then(function (a) {
            return new Uint8Array(a);
          });
        },
        size: function () { return D.invoke('plugin:image|size', { rid: rid }); },
        close: function () { return D.invoke('plugin:resources|close', { rid: rid }); }
      };
    }
    return {
      new: function (rgba, width, height) {
        return D.invoke('plugin:image|new', { rgba: bytes(rgba), width: width, height: height }).then(wrap);
      },
      fromBytes: function (data) {
        return D.invoke('plugin:image|from_bytes', { bytes: bytes(data) }).then(wrap);
      },
      fromPath: function (path) {
        return D.invoke('plugin:image|from_path', { path: path }).then(wrap);
      },
      wrap: wrap
    };
  })();
