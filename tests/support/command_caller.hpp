// Runs commands through the program's dispatcher, as the page's bridge would, for the window
// "main". Header only: for users of quandrel_app_lib.
#pragma once

#include "app_handle.hpp"
#include "commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <string>

namespace quandrel::test {

// A command's outcome in a form a future can carry (a CommandResult has no empty state).
struct CommandOutcome {
    bool ok = false;
    std::string text;  // the result's JSON or the error text
};

namespace detail {
// Arguments by pointer and value: g++ 12 mishandles references into awaited coroutines.
inline boost::asio::awaitable<CommandOutcome> run_command(const app::Dispatcher* d, app::AppHandle* app,
                                                          std::shared_ptr<app::AppState> state,
                                                          std::string name, std::string args) {
    auto run = d->dispatch(*app, std::move(state), "main", std::move(name), std::move(args));
    auto r = co_await std::move(run);
    co_return r ? CommandOutcome{true, r.value()} : CommandOutcome{false, r.error()};
}
}  // namespace detail

// Starts command `name` with `args` (JSON) on `pool`; several may run at once.
inline std::future<CommandOutcome> start_command(boost::asio::thread_pool& pool, const app::Dispatcher& d,
                                                 app::AppHandle& app, std::shared_ptr<app::AppState> state,
                                                 const std::string& name, const std::string& args) {
    return boost::asio::co_spawn(pool, detail::run_command(&d, &app, std::move(state), name, args),
                                 boost::asio::use_future);
}

// Runs command `name` with `args` (JSON) on `pool` and waits for its result.
inline app::CommandResult call_command(boost::asio::thread_pool& pool, const app::Dispatcher& d,
                                       app::AppHandle& app, std::shared_ptr<app::AppState> state,
                                       const std::string& name, const std::string& args) {
    auto o = start_command(pool, d, app, std::move(state), name, args).get();
    if (o.ok) return app::CommandResult(o.text);
    return app::CommandResult::failure(o.text);
}

}  // namespace quandrel::test
