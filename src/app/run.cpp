// The program's lifecycle: run and the orderly stop.

#include <condition_variable>
#include <mutex>

#include "app/certs.h"
#include "app/mount.h"
#include "app/program.h"
#include "app/router.h"

namespace app {

// The program context: cancelled once, watched only by run's final wait.
class Program::Context {
public:
    void cancel() {
        {
            const std::lock_guard lock(mu_);
            cancelled_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return cancelled_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool cancelled_ = false;
};

Program::Program(Config config, Composition composition, Desktop desktop)
    : config_(std::move(config)),
      composition_(std::move(composition)),
      desktop_(std::move(desktop)),
      context_(std::make_unique<Context>()),
      listeners_(composition_.log, composition_.ports.clock) {}

Program::~Program() = default;

void Program::run() {
    logging::Logger& log = composition_.log;
    if (desktop_.startTray) {
        trayTask_ = std::jthread([this] { desktop_.startTray([this] { onExit(); }); });
    }

    if (desktop_.syncAutostart) {
        if (const auto synced = desktop_.syncAutostart(config_.enableAutoStart); !synced) {
            log.warning(synced.error().text());
        }
    }

    const http::Handler mux = mount(mainRouter(composition_));

    auto tls = loadCerts(composition_.service.tlsCertFile, composition_.service.tlsKeyFile);
    if (!tls) {
        log.fatal("loading TLS key and certificate", {{"error", tls.error()}});
        return;
    }
    listeners_.start(config_.portTls, config_.portPlainText, composition_.service.allowedOrigins, mux,
                     std::move(*tls), [this] { shutdown(); });

    if (config_.autoUpdateEnabled && desktop_.runUpdater) {
        desktop_.runUpdater([this] { shutdownServers(); }, [this] { shutdown(); });
    }

    context_->wait();
    listeners_.close();
}

void Program::shutdownServers() { listeners_.shutdownServers(); }

void Program::shutdown() { context_->cancel(); }

void Program::onExit() {
    shutdownServers();
    shutdown();
}

}  // namespace app
