
  D.resources = { close: function (rid) { return D.invoke('plugin:resources|close', { rid: rid }); } };
