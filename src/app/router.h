#pragma once

// The request router with every route of the service, made once by run and
// mounted under the path prefix (mount.h). Its routes come from four handler
// groups, each holding only what it works on and mounting its own routes:
// print (print_handlers.h), cash operations (cash_op_handlers.h), settings
// (settings_handlers.h), status (status_handlers.h).

#include "app/composition.h"
#include "http/message.h"

namespace app {

// Requests that match no route are answered by the router itself (redirects
// behind the prefix, 404, 405, OPTIONS); a fault that escapes a handler goes
// to panicHandler (handler_support.h).
[[nodiscard]] http::Handler mainRouter(const Composition& composition);

}  // namespace app
