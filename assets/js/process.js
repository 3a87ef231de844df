
  D.process = {
    exit: function (code) {
      return D.invoke('plugin:process|exit', { code: code === undefined ? 0 : code });
    },
    relaunch: function () { return D.invoke('plugin:process|restart', {}); }
  };
