
  D.opener = {
    openUrl: function (url) { return D.invoke('plugin:opener|open_url', { url: String(url) }); },
    revealItemInDir: function (path) {
      return D.invoke('plugin:opener|reveal_item_in_dir', { path: path });
    }
  };
  (function () {
    var invoke = D.invoke, add = EventTarget.prototype.addEventListener,
        remove = EventTarget.prototype.removeEventListener, closest = Element.prototype.closest,
        getAttribute = Element.prototype.getAttribute, querySelector = Document.prototype.querySelector,
        Url = URL, report = console.error.bind(console), none = Event.NONE;
    var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
    var pending = [];
    // Only where the capability admits this page's calls does the native side say so; in
    // other pages the click goes on, and WebKit's request for a new window reaches the native
    // side, which opens what the user asked for.
    var taken = false;
    add.call(document, '__desktop_links_taken', function () { taken = true; });
    function anchorOf(event) {
      var path = event.composedPath();
      for (var i = 0; i < path.length; i++) {
        var node = path[i];
        if (node instanceof Element && node.localName === 'a' && node.hasAttribute('href'))
          return node;
      }
      return null;
    }
    function decide(event) {
      if (!taken) return;
      if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
      var a = anchorOf(event);
      if (!a) return;
      var target = getAttribute.call(a, 'target');
      if (target === null) {
        var base = querySelector.call(document, 'base[target]');
        target = base ? getAttribute.call(base, 'target') : '';
      }
      if (String(target).toLowerCase() !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
      var url;
      try { url = new Url(getAttribute.call(a, 'href'), document.baseURI); } catch (e) { return; }
      if (schemes.indexOf(url.protocol) < 0) return;
      event.preventDefault();
      invoke('plugin:opener|open_url', { url: url.href }).catch(function (error) {
        report('Could not open ' + url.href + ': ' + (error && error.message));
      });
    }
    add.call(window, 'click', function (event) {
      // Listeners left by clicks whose propagation the page stopped.
      pending = pending.filter(function (p) {
        if (p.event.eventPhase !== none) return true;
        remove.call(window, 'click', p.listener);
        return false;
      });
      var entry = { event: event };
      entry.listener = function (e) {
        if (e !== event) return;
        remove.call(window, 'click', entry.listener);
        pending = pending.filter(function (p) { return p !== entry; });
        decide(e);
      };
      pending.push(entry);
      add.call(window, 'click', entry.listener);
    }, true);
  })();
