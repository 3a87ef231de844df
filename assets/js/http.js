
  D.http = (function () {
    function bytes(data) {
      if (data instanceof ArrayBuffer) return Array.from(new Uint8Array(data));
      if (ArrayBuffer.isView(data))
        return Array.from(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
      return Array.from(new TextEncoder().encode(String(data)));
    }
    async function fetch(input, init) {
      init = init || {};
      var url = input instanceof URL ? input.href : String(input);
      var headers = init.headers || {};
      if (headers instanceof Headers) headers = Array.from(headers.entries());
      else if (!Array.isArray(headers)) headers = Object.entries(headers);
      var body = init.body;
      if (body instanceof URLSearchParams) {
        if (!headers.some(function (h) { return String(h[0]).toLowerCase() === 'content-type'; }))
          headers.push(['Content-Type', 'application/x-www-form-urlencoded;charset=UTF-8']);
        body = body.toString();
      }
      var rid = await D.invoke('plugin:http|fetch', { clientConfig: {
        method: init.method || 'GET', url: url, headers: headers,
        data: body == null ? null : bytes(body) } });
      var head = await D.invoke('plugin:http|fetch_send', { rid: rid });
      var data = await D.invoke('plugin:http|fetch_read_body', { rid: rid });
      var empty = [101, 103, 204, 205, 304].indexOf(head.status) >= 0;
      var raw = atob(data), body = new Uint8Array(raw.length);
      for (var i = 0; i < raw.length; i++) body[i] = raw.charCodeAt(i);
      var res = new Response(empty ? null : body, {
        status: head.status, statusText: head.statusText, headers: head.headers });
      Object.defineProperty(res, 'url', { value: head.url });
      return res;
    }
    return { fetch: fetch };
  })();
