#include "app/router.h"

#include <memory>
#include <utility>

#include "app/cash_op_handlers.h"
#include "app/handler_support.h"
#include "app/mount.h"
#include "app/print_handlers.h"
#include "app/settings_handlers.h"
#include "app/status_handlers.h"
#include "http/router.h"
#include "platform/files.h"
#include "raso/cash_ops.h"
#include "settings/store.h"

namespace app {

http::Handler mainRouter(const Composition& composition) {
    const platform::Ports& ports = composition.ports;
    logging::Logger& log = composition.log;
    http::RouterOptions options;
    options.redirectPrefix = std::string(kPathPrefix);
    options.panicHandler = [&log](http::Response& w, const http::Request& r, std::exception_ptr fault) {
        panicHandler(log, w, r, std::move(fault));
    };
    auto router = std::make_shared<http::Router>(std::move(options));

    PrintHandlers(ports.printing, composition.sstore).mount(*router);
    // The one processor of the program: its lock serialises every cash operation.
    auto processor = std::make_shared<raso::CashOpProcessor>(
        ports.automation, ports.clock, platform::joinPath(composition.sstore->mainDir, raso::kRecordDirName), log);
    CashOpHandlers(composition.sstore, std::move(processor), log).mount(*router);
    SettingsHandlers(composition.sstore, log).mount(*router);
    StatusHandlers(ports.printing, ports.machine, composition.sstore, log).mount(*router);

    return [router = std::shared_ptr<const http::Router>(std::move(router))](http::Response& w,
                                                                              const http::Request& r) {
        router->serve(w, r);
    };
}

}  // namespace app
