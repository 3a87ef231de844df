
  D.window = (function () {
    var api = {};
    function camel(name) {
      return name.replace(/_([a-z])/g, function (m, c) { return c.toUpperCase(); });
    }
    ('inner_size outer_size inner_position outer_position scale_factor current_monitor title ' +
     'theme is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen ' +
     'is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible')
      .split(' ').forEach(function (cmd) {
        api[camel(cmd)] = function (label) {
          return D.invoke('plugin:window|' + cmd, label == null ? {} : { label: label });
        };
      });
    api.toggleMaximize = function (label) {
      return D.invoke('plugin:window|internal_toggle_maximize',
                      label == null ? {} : { label: label });
    };
    api.getAllWindows = function () { return D.invoke('plugin:window|get_all_windows', {}); };
    api.availableMonitors = function () {
      return D.invoke('plugin:window|available_monitors', {});
    };
    api.primaryMonitor = function () { return D.invoke('plugin:window|primary_monitor', {}); };
    api.monitorFromPoint = function (x, y) {
      return D.invoke('plugin:window|monitor_from_point', { x: x, y: y });
    };
    api.cursorPosition = function () { return D.invoke('plugin:window|cursor_position', {}); };
    return api;
  })();
