
  D.webview = {
    create: function (label, options) {
      var args = Object.assign({}, options || {}, { label: label });
      return D.invoke('plugin:webview|create_webview_window', args);
    },
    getAll: function () { return D.invoke('plugin:webview|get_all_webviews', {}); },
    position: function (label) {
      return D.invoke('plugin:webview|webview_position', label == null ? {} : { label: label });
    },
    size: function (label) {
      return D.invoke('plugin:webview|webview_size', label == null ? {} : { label: label });
    },
    toggleDevtools: function () {
      return D.invoke('plugin:webview|internal_toggle_devtools', {});
    }
  };
