
  D.tray = (function () {
    function ref(x) { return x == null ? null : typeof x === 'object' ? x.rid : x; }
    function wrap(d) {
      if (!d) return null;
      var rid = d.rid;
      function call(cmd, args) {
        args = args || {};
        args.rid = rid;
        return D.invoke('plugin:tray|' + cmd, args);
      }
      return {
        rid: rid, id: d.id,
        setIcon: function (icon) { return call('set_icon', { icon: ref(icon) }); },
        setMenu: function (menu) { return call('set_menu', { menu: ref(menu) }); },
        setTooltip: function (text) { return call('set_tooltip', { tooltip: text }); },
        setTitle: function (text) { return call('set_title', { title: text }); },
        setVisible: function (visible) { return call('set_visible', { visible: visible }); },
        setShowMenuOnLeftClick: function (onLeft) {
          return call('set_show_menu_on_left_click', { onLeft: onLeft });
        },
        setIconAsTemplate: function (t) { return call('set_icon_as_template', { asTemplate: t }); },
        setTempDirPath: function (p) { return call('set_temp_dir_path', { path: p }); },
        close: function () { return D.invoke('plugin:resources|close', { rid: rid }); }
      };
    }
    return {
      new: function (options) {
        options = options || {};
        var o = {}, handler;
        for (var k in options) if (k !== 'action') o[k] = options[k];
        if (o.icon != null) o.icon = ref(o.icon);
        if (o.menu != null) o.menu = ref(o.menu);
        if (typeof options.action === 'function') {
          var action = options.action;
          handler = D.callback(function (e) { action(e); });
        }
        return D.invoke('plugin:tray|new', { options: o, handler: handler }).then(wrap);
      },
      getById: function (id) { return D.invoke('plugin:tray|get_by_id', { id: id }).then(wrap); },
      removeById: function (id) { return D.invoke('plugin:tray|remove_by_id', { id: id }); }
    };
  })();
