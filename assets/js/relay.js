(function () {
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
    // One text, which crosses faster than an object of three: the key, the address (neither
    // can hold a line feed) and the call, a line feed after each of the first two.
    handler.postMessage(key + '\n' + location.href + '\n' + detail.slice(space + 1)).then(
      function (text) { answer(id, true, text); },
      function (error) { answer(id, false, String(error && error.message || error)); });
  });
  function deliver(text) {
    doc.dispatchEvent(new CustomEvent('__desktop_deliver', { detail: text }));
  }
  // One message always waits on the native side for what comes for this document; its
  // answer carries them, which crosses into the page faster than an evaluation does. Asked
  // again after the page has had them, so a call the page makes on seeing them goes first.
  function receive() {
    handler.postMessage(key).then(function (text) {
      // Nothing (undefined) when the native side let go of this document.
      if (typeof text !== 'string') return;
      deliver(text);
      queueMicrotask(receive);
    }, function () {});
  }
  receive();
  // Large deliveries, and any while no message waits (just after one was answered), come
  // this way.
  window.__desktop_deliver = function (k, text) {
    if (k === key) deliver(text);
  };
})();
