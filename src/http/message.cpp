#include "http/message.h"

namespace http {

void writeError(Response& response, std::string_view message, unsigned status) {
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.status = status;
    response.body.assign(message);
    response.body += '\n';
}

}  // namespace http
