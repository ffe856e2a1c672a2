/*
 * Loads alerts from a JSON file, runs market data past them, announces what fires and writes the
 * list back. open() turns the file into a book, trying first to set a damaged one aside. Trades
 * and quotes then enter through on_trade() and on_quote(), which test an atomic flag, run the
 * evaluator under mutex_ and pass what fired to deliver() after unlocking. deliver() announces
 * within a limit per second and posts persist() to the executor when an alert has switched itself
 * off. Where both locks are needed, file_mutex_ is taken before mutex_; the reverse order could
 * deadlock.
 */
#include "alert_book.hpp"

#include "gui_log.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "symbol.hpp"
#include "utf8.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <system_error>

namespace quandrel::app {
namespace {

// "20270103T044512Z"
std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the caller's own tm, whereas std::gmtime returns a shared buffer that another
    // thread could overwrite.
    gmtime_r(&now, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
    return out;
}

// Renames `path` to a free "<name>.damaged-<stamp>[-n]" beside it; the new path, or nothing.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path) {
    const std::string base = path.string() + ".damaged-" + utc_stamp();
    for (int n = 0; n < 100; ++n) {
        std::filesystem::path target = n == 0 ? base : base + "-" + std::to_string(n);
        std::error_code ec;
        // A POSIX rename silently replaces an existing target, so a taken name must be passed over
        // here. A name that cannot be checked is passed over too.
        if (std::filesystem::exists(target, ec) || ec) continue;
        std::filesystem::rename(path, target, ec);
        if (!ec) return target;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

AlertsFile parse_alerts_file(std::string_view text) {
    AlertsFile out;
    // With exceptions off, malformed text comes back as a discarded value instead of being thrown,
    // and the next check turns that into `damage`.
    const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
        out.damage = "not JSON";
        return out;
    }
    if (!doc.is_object()) {
        out.damage = "not a JSON object";
        return out;
    }
    const auto list = doc.find("alerts");
    if (list == doc.end() || !list->is_array()) {
        out.damage = "no list of alerts";
        return out;
    }
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < list->size(); ++i) {
        // Counts the alerts kept, not the elements read, so malformed and duplicate ones use up no
        // room. Standing before the parse, it warns only when a further element really follows the
        // last one kept.
        if (out.alerts.size() == max_alerts) {
            out.skipped.push_back(fmt::format("alerts after the first {} are skipped", max_alerts));
            break;
        }
        auto a = alert_from_json((*list)[i], normalise_symbol);
        if (!a) {
            // Positions in the warnings count from 1: the element at index 0 is "alert 1".
            out.skipped.push_back(fmt::format("alert {}: {}", i + 1, a.error()));
            continue;
        }
        bool duplicate = false;
        // The first alert with an id wins. The scan is quadratic, but max_alerts bounds the list
        // it walks.
        for (const auto& kept : out.alerts) duplicate = duplicate || kept.id == a->id;
        if (duplicate) {
            out.skipped.push_back(fmt::format("alert {}: id {} is used by an earlier alert", i + 1, a->id));
            continue;
        }
        out.alerts.push_back(std::move(a).value());
    }
    return out;
}

std::string alerts_file_text(const std::vector<Alert>& alerts) { return to_json(alerts).dump(2); }

std::string alert_event_json(const FiredAlert& fired, std::int64_t time_ms) {
    // ordered_json writes members in the order they are inserted; plain nlohmann::json would sort
    // them by name.
    nlohmann::ordered_json j;
    j["id"] = fired.alert.id;
    j["symbol"] = fired.alert.symbol;
    j["when"] = to_text(fired.alert.when);
    j["what"] = fired.what;
    j["value"] = fired.value;
    j["enabled"] = fired.alert.enabled;
    j["time_ms"] = time_ms;
    return j.dump();
}

AlertBook::AlertBook(std::optional<std::filesystem::path> file, std::vector<Alert> initial,
                     std::shared_ptr<AlertOutlet> outlet)
    : file_(std::move(file)), outlet_(std::move(outlet)) {
    evaluator_.set_alerts(std::move(initial));
    // No lock is needed, as no other thread can reach the object during construction. Without this
    // call both flags would stay false and the feed calls would pass over the initial alerts.
    update_flags_locked();
}

std::optional<std::filesystem::path> AlertBook::file_path() {
    const auto settings = SavedSettings::config_path();
    if (!settings) return std::nullopt;
    return settings->parent_path() / "quandrel-gui-alerts.json";
}

std::shared_ptr<AlertBook> AlertBook::open(std::optional<std::filesystem::path> file,
                                           std::shared_ptr<AlertOutlet> outlet) {
    // Without a path the book lives in memory only, and persist() then reports success without
    // writing.
    if (!file) return std::make_shared<AlertBook>(std::nullopt, std::vector<Alert>{}, std::move(outlet));
    std::optional<std::string> damage;
    std::optional<AlertsFile> parsed;
    std::error_code ec;
    // The size is checked before the text is loaded, so an oversized file is never read into
    // memory. A file of exactly 1048576 bytes (1 << 20) still passes.
    const auto size = std::filesystem::file_size(*file, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        parsed.emplace();
    } else if (ec) {
        damage = "cannot be read (" + ec.message() + ")";
    } else if (size > max_alerts_file_bytes) {
        damage = fmt::format("larger than {} bytes", max_alerts_file_bytes);
    } else if (const auto text = read_whole_file(*file); !text) {
        damage = "cannot be read";
    } else if (!is_valid_utf8(*text)) {
        damage = "not UTF-8 text";
    } else {
        parsed = parse_alerts_file(*text);
        damage = parsed->damage;
    }

    std::optional<std::string> problem;
    bool refuse_saves = false;
    if (damage) {
        // A file that was read but failed to parse has left a result here; dropping it makes the
        // book start with an empty list.
        parsed.reset();
        if (const auto aside = set_aside(*file)) {
            problem = fmt::format("The alerts file {} is damaged ({}); it was set aside as {}",
                                  file->string(), *damage, aside->string());
        } else {
            refuse_saves = true;
            problem = fmt::format("The alerts file {} is damaged ({}) and could not be set aside; "
                                  "alerts will not be saved until it is moved",
                                  file->string(), *damage);
        }
        // In the next branch `parsed` holds a value, since each path above sets either it or
        // `damage`.
        logger()->warn("{}", *problem);
    } else if (!parsed->skipped.empty()) {
        for (const auto& why : parsed->skipped) {
            logger()->warn("Skipping a malformed alert in {}: {}", file->string(), why);
        }
        problem = fmt::format("{} malformed alert(s) in {} were skipped: {}", parsed->skipped.size(),
                              file->string(), parsed->skipped.front());
    }
    auto book = std::make_shared<AlertBook>(file, parsed ? std::move(parsed->alerts) : std::vector<Alert>{},
                                            std::move(outlet));
    // The book has not been handed out yet, so these members can be set without mutex_.
    book->problem_ = std::move(problem);
    book->saves_refused_ = refuse_saves;
    return book;
}

std::vector<Alert> AlertBook::alerts() const {
    std::lock_guard l(mutex_);
    return evaluator_.alerts();
}

std::optional<std::string> AlertBook::problem() const {
    std::lock_guard l(mutex_);
    return problem_;
}

// Copies the evaluator's two answers into atomics that the feed calls test without locking. Needed
// after each change of list or symbol and after a firing, which may have switched an alert off.
// Relaxed order is enough because the evaluator itself is only touched under mutex_.
void AlertBook::update_flags_locked() {
    wants_quotes_.store(evaluator_.wants_quotes(), std::memory_order_relaxed);
    wants_trades_.store(evaluator_.wants_trades(), std::memory_order_relaxed);
}

Status AlertBook::replace(std::vector<Alert> alerts) {
    {
        std::lock_guard l(mutex_);
        evaluator_.set_alerts(std::move(alerts));
        update_flags_locked();
    }
    // persist() locks mutex_ itself and std::mutex is not recursive, so the block above has to
    // release it first.
    return persist();
}

Status AlertBook::persist() {
    // Held from taking the text to the end of the write. If the text were taken before this lock,
    // a slower writer could put an older list over a newer one.
    std::lock_guard write(file_mutex_);
    std::string text;
    {
        std::lock_guard l(mutex_);
        if (!file_) return {};
        if (saves_refused_) return Status::failure(problem_.value_or("The alerts file cannot be saved"));
        text = alerts_file_text(evaluator_.alerts());
    }
    // mutex_ is free again by now, so trades and quotes do not wait while the file is written.
    return write_private_file(*file_, text);
}

void AlertBook::set_symbol(std::string symbol) {
    std::lock_guard l(mutex_);
    evaluator_.set_symbol(std::move(symbol));
    update_flags_locked();
}

void AlertBook::on_trade(AppHandle& app, double price, std::int64_t size) {
    if (!wants_trades_.load(std::memory_order_relaxed)) return;
    std::vector<FiredAlert> fired;
    {
        std::lock_guard l(mutex_);
        evaluator_.on_trade(price, size, fired);
        if (!fired.empty()) update_flags_locked();
    }
    // Runs after mutex_ is released, so logging, emitting and the outlet do not hold up other
    // callers of the book.
    if (!fired.empty()) deliver(app, fired);
}

void AlertBook::on_quote(AppHandle& app, std::optional<double> bid, std::optional<double> ask) {
    if (!wants_quotes_.load(std::memory_order_relaxed)) return;
    std::vector<FiredAlert> fired;
    {
        std::lock_guard l(mutex_);
        evaluator_.on_quote(bid, ask, fired);
        if (!fired.empty()) update_flags_locked();
    }
    if (!fired.empty()) deliver(app, fired);
}

void AlertBook::on_bands(double limit_up, double limit_down) {
    std::lock_guard l(mutex_);
    evaluator_.on_bands(limit_up, limit_down);
}

// A window opens with the first alert that comes a second or more after the last one opened, not
// on clock seconds. With 12 alerts between 0.0 s and 0.9 s, 10 are admitted and 2 counted; an
// alert at 1.3 s logs those 2 and opens the next window. The count is thus reported by the next
// alert to arrive, not by a timer.
bool AlertBook::admit() {
    std::lock_guard l(announce_mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= std::chrono::seconds(1)) {
        if (unannounced_ > 0) {
            logger()->warn("{} alerts fired in one second were not announced (at most {} a second)",
                           unannounced_, max_announced_per_second);
        }
        window_start_ = now;
        announced_ = 0;
        unannounced_ = 0;
    }
    if (announced_ < max_announced_per_second) {
        ++announced_;
        return true;
    }
    ++unannounced_;
    return false;
}

void AlertBook::deliver(AppHandle& app, const std::vector<FiredAlert>& fired) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    bool switched_off = false;
    for (const auto& f : fired) {
        // Noted before admit() can skip the alert, because one that goes unannounced must still be
        // saved as switched off.
        switched_off = switched_off || !f.alert.enabled;
        if (!admit()) continue;
        logger()->info("Alert: {} {}", f.alert.symbol, f.what);
        app.emit(alert_event, alert_event_json(f, now));
        if (outlet_) outlet_->signal(f);
    }
    // Empty when no shared_ptr owns the book, and then nothing is posted. Otherwise the posted job
    // holds `self`, which keeps the book alive until the write is done.
    auto self = weak_from_this().lock();
    if (switched_off && file_ && self) {
        // The forwarders must not wait for the disk.
        boost::asio::post(app.executor(), [self = std::move(self)] {
            const Status saved = self->persist();
            if (!saved) logger()->warn("The alerts file was not saved: {}", saved.error());
        });
    }
}

}  // namespace quandrel::app
