#include <cstdlib>

#include "app/run.hpp"

namespace tw {

void prepare_environment() {
  // Without overwrite: a variable that is set keeps its value, even "" or "0".
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

}  // namespace tw
