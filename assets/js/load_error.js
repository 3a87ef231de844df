
                        (function() {
                            var el = document.getElementById('load-error');
                            if (el) el.style.display = 'block';
                        })();
                    