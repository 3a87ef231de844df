// The image resource's one piece of code: giving back its pixels.
#include "shell/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tarvex::shell {

Image::~Image() {
    g_object_unref(pixbuf);
}

} // namespace tarvex::shell
