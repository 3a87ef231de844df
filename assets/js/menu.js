
  D.menu = (function () {
    function prep(spec) {
      if (typeof spec === 'number') return spec;
      if (spec && spec.__menuItem) return spec.rid;
      var out = {};
      for (var k in spec) if (k !== 'action' && k !== 'items' && k !== 'icon') out[k] = spec[k];
      if (spec.icon != null) out.icon = typeof spec.icon === 'object' ? spec.icon.rid : spec.icon;
      if (typeof spec.action === 'function') {
        var action = spec.action;
        out.handler = D.callback(function (e) { action(e); });
      }
      if (spec.items) out.items = spec.items.map(prep);
      return out;
    }
    function list(items) { return (Array.isArray(items) ? items : [items]).map(prep); }
    function wrap(d) {
      if (!d) return null;
      var rid = d.rid;
      function call(cmd, args) {
        args = args || {};
        args.rid = rid;
        return D.invoke('plugin:menu|' + cmd, args);
      }
      return {
        __menuItem: true, rid: rid, id: d.id, kind: d.kind,
        append: function (items) { return call('append', { items: list(items) }); },
        prepend: function (items) { return call('prepend', { items: list(items) }); },
        insert: function (items, position) {
          return call('insert', { items: list(items), position: position });
        },
        remove: function (item) { return call('remove', { item: prep(item) }); },
        removeAt: function (position) { return call('remove_at', { position: position }).then(wrap); },
        items: function () { return call('items').then(function (a) { return a.map(wrap); }); },
        get: function (id) { return call('get', { id: id }).then(wrap); },
        text: function () { return call('text'); },
        setText: function (text) { return call('set_text', { text: text }); },
        isEnabled: function () { return call('is_enabled'); },
        setEnabled: function (enabled) { return call('set_enabled', { enabled: enabled }); },
        isChecked: function () { return call('is_checked'); },
        setChecked: function (checked) { return call('set_checked', { checked: checked }); },
        setAccelerator: function (a) { return call('set_accelerator', { accelerator: a }); },
        setIcon: function (icon) {
          return call('set_icon', { icon: icon == null ? null : typeof icon === 'object' ? icon.rid : icon });
        },
        setAsAppMenu: function () { return call('set_as_app_menu'); },
        setAsWindowMenu: function (window) { return call('set_as_window_menu', { window: window }); },
        popup: function (at, window) { return call('popup', { at: at, window: window }); },
        close: function () { return D.invoke('plugin:resources|close', { rid: rid }); }
      };
    }
    function create(kind, options) {
      var spec = prep(options || {});
      var handler = spec.handler;
      delete spec.handler;
      return D.invoke('plugin:menu|new', { kind: kind, options: spec, handler: handler }).then(wrap);
    }
    return {
      new: create,
      createDefault: function () { return D.invoke('plugin:menu|create_default', {}).then(wrap); },
      wrap: wrap
    };
  })();
