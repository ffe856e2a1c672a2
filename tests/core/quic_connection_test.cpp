// quic::Connection against another quic::Connection over an in-memory link that can lose
// packets: the connection's own timers, without sockets in the way.
#include "quic/connection.hpp"

#include "environment.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quandrel {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using net::ip::udp;

constexpr std::string_view test_alpn = "quandrel-test";

// A client and a server connection joined by a link that delivers each packet in a later
// handler on one io_context, or drops it while `lose` is set for its direction.
class LinkedPair {
    net::io_context ioc_;  // first: outlives the connections and their timers

public:
    LinkedPair(const std::string& certs, const quic::TransportSettings& settings) : settings_(settings) {
        certs_ = certs;
        auto c = quic::Connection::client(
            ioc_.get_executor(), client_ep_, server_ep_,
            quic::ClientTls{std::string(test_alpn), "127.0.0.1", certs + "/ca.pem"}, settings,
            [this](std::span<const std::uint8_t> p) { carry(true, p); });
        if (!c) throw std::runtime_error(c.error());
        client = std::move(c.value());
    }

    // Runs the loop until `done` holds (asked once per turn) or `timeout` passes; true when it held.
    template <typename Done>
    bool run_until(Done done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ioc_.restart();
            ioc_.run_for(5ms);
        }
    }

    [[nodiscard]] net::any_io_executor executor() { return ioc_.get_executor(); }

    void stop() {
        if (client) client->abandon();
        if (server) server->abandon();
        ioc_.restart();
        ioc_.poll();
    }

    bool lose_to_server = false;
    bool lose_to_client = false;
    std::size_t lost = 0;
    std::shared_ptr<quic::Connection> client;
    std::shared_ptr<quic::Connection> server;

private:
    void carry(bool to_server, std::span<const std::uint8_t> packet) {
        if (to_server ? lose_to_server : lose_to_client) {
            ++lost;
            return;
        }
        net::post(ioc_, [this, to_server, bytes = std::vector<std::uint8_t>(packet.begin(), packet.end())] {
            if (!to_server) {
                if (client) client->on_packet(bytes);
                return;
            }
            if (server) {
                server->on_packet(bytes);
                return;
            }
            auto s = quic::Connection::server(
                ioc_.get_executor(), server_ep_, client_ep_, bytes,
                quic::ServerTls{std::string(test_alpn), certs_ + "/server.pem", certs_ + "/server-key.pem"},
                settings_, [this](std::span<const std::uint8_t> p) { carry(false, p); });
            if (s) server = std::move(s.value());
        });
    }

    quic::TransportSettings settings_;
    std::string certs_;
    const udp::endpoint client_ep_{net::ip::make_address("127.0.0.1"), 40001};
    const udp::endpoint server_ep_{net::ip::make_address("127.0.0.1"), 40002};
};

class QuicConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = test::make_certs("quandrel-quic-conn").string(); }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(certs_, ec);
    }
    inline static std::string certs_;
};

// With no idle timeout, a connection that has nothing in flight has no expiry at all; the timer
// must still be armed again for the next packet's retransmission. A lost packet is then sent
// again once the link carries packets again, with nothing else happening on either side.
TEST_F(QuicConnectionTest, LostDataIsRetransmittedAfterAPeriodWithoutExpiry) {
    quic::TransportSettings settings;
    settings.idle_timeout = 0ms;  // none: the only timers are the handshake's and loss recovery's
    for (const bool from_server : {false, true}) {
        SCOPED_TRACE(from_server ? "server to client" : "client to server");
        LinkedPair pair(certs_, settings);
        pair.client->flush();
        ASSERT_TRUE(pair.run_until([&] { return pair.server && pair.server->handshake_completed() &&
                                                pair.client->handshake_completed(); },
                                   5s));
        // Everything acknowledged: let the acknowledgement timers run out.
        (void)pair.run_until([] { return false; }, 300ms);
        quic::Connection& sender = from_server ? *pair.server : *pair.client;
        quic::Connection& receiver = from_server ? *pair.client : *pair.server;
        bool& lose = from_server ? pair.lose_to_client : pair.lose_to_server;

        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const std::string line = "line " + std::to_string(round) + "\n";
            lose = true;
            const std::size_t lost_before = pair.lost;
            auto id = sender.send_uni_stream(std::vector<std::uint8_t>(line.begin(), line.end()));
            ASSERT_TRUE(id) << id.error();
            sender.flush();
            ASSERT_GT(pair.lost, lost_before);
            lose = false;  // what was lost is gone; only a retransmission brings it
            std::optional<std::int64_t> accepted;
            std::string got(line.size(), '\0');
            std::string why;
            const bool arrived = pair.run_until(
                [&] {
                    if (!accepted) accepted = receiver.try_accept_uni();
                    return accepted &&
                           receiver.try_read_exact(
                               *accepted, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()),
                               why) == quic::Connection::ReadState::ready;
                },
                5s);
            ASSERT_TRUE(arrived) << "the lost stream data was never sent again " << why;
            EXPECT_EQ(got, line);
            receiver.release_stream(*accepted);
            EXPECT_FALSE(sender.closed()) << sender.error();
            // Acknowledged in full: back to a connection without expiry.
            (void)pair.run_until([] { return false; }, 300ms);
        }
        pair.stop();
    }
}

// Closing wakes the waits already started; a wait started after the close (or after the
// connection was abandoned) must end at once too, or its caller hangs.
TEST_F(QuicConnectionTest, WaitStartedAfterTheEndReturnsAtOnce) {
    for (const bool abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandoned" : "closed");
        LinkedPair pair(certs_, quic::TransportSettings{});
        pair.client->flush();
        ASSERT_TRUE(pair.run_until([&] { return pair.client->handshake_completed(); }, 5s));
        if (abandon) {
            pair.client->abandon();
        } else {
            pair.client->close(0, "done");
        }
        ASSERT_TRUE(pair.client->closed());
        int ended = 0;
        for (int i = 0; i < 2; ++i) {
            net::co_spawn(pair.executor(), pair.client->wait_event(), [&](std::exception_ptr) { ++ended; });
        }
        EXPECT_TRUE(pair.run_until([&] { return ended == 2; }, 2s));
        pair.stop();
    }
}

}  // namespace
}  // namespace quandrel
