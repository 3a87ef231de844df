
  D.path = (function () {
    function one(cmd) {
      return function (path) { return D.invoke('plugin:path|' + cmd, { path: path }); };
    }
    function many(cmd) {
      return function () {
        return D.invoke('plugin:path|' + cmd, { paths: Array.prototype.slice.call(arguments) });
      };
    }
    return {
      sep: '/', delimiter: ':',
      basename: function (path, ext) {
        return D.invoke('plugin:path|basename', { path: path, ext: ext === undefined ? null : ext });
      },
      dirname: one('dirname'), extname: one('extname'), isAbsolute: one('is_absolute'),
      normalize: one('normalize'), join: many('join'), resolve: many('resolve'),
      resolveDirectory: function (directory, path) {
        return D.invoke('plugin:path|resolve_directory',
                        { directory: directory, path: path === undefined ? null : path });
      }
    };
  })();
