// The layer under the relay feeds' client WebSocket streams (ws_connect.hpp): it reads the
// connection in large pieces and knows when a whole message is already buffered.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>  // the teardown of a TLS stream
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace quandrel::ws_connect {

// Reads the connection in large pieces and hands the WebSocket stream at most one frame's bytes
// at a time. Two things follow. The stream's own small read buffer never holds bytes past the
// end of the message it has just returned, and this layer can tell whether a whole data message
// (with any control frames before it, but no Close) is already buffered: a reader can then
// take it with the stream's synchronous read, which completes without waiting, instead of
// paying a trip through the event loop (and its poll of the sockets) for every small message.
template <typename Next>
class FramedReader {
public:
    using executor_type = typename Next::executor_type;
    static constexpr std::size_t capacity = std::size_t{256} * 1024;

    template <typename... Args>
    explicit FramedReader(Args&&... args) : next_(std::forward<Args>(args)...), buffer_(capacity) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // True when a complete data message is buffered and not yet handed over, preceded only by
    // complete Ping / Pong frames, and the stream holds nothing of an unfinished frame; also when
    // the next data frame's header announces more than `max_message_size` (the stream refuses it
    // from its header).
    [[nodiscard]] bool message_ready(std::size_t max_message_size) const noexcept {
        if (in_frame_ != 0) return false;
        std::size_t p = begin_;
        for (;;) {
            std::uint64_t total = 0;
            if (!frame_size(p, total)) return false;
            const std::uint8_t opcode = buffer_[p] & 0x0F;
            if (total - header_size(p) > max_message_size) return true;  // refused from its header
            if (total > end_ - p) return false;
            if (opcode == 0x8) return false;  // Close: the stream's handshake may wait
            p += total;
            if (opcode < 0x8 && (buffer_[p - total] & 0x80) != 0) return true;
        }
    }

    // How many bytes the last read of the connection brought.
    [[nodiscard]] std::size_t last_read_size() const noexcept { return last_read_; }

    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        ec = {};
        while (!can_take()) {
            if (!make_room()) {
                ec = boost::asio::error::no_buffer_space;
                return 0;
            }
            last_read_ = next_.read_some(boost::asio::buffer(buffer_.data() + end_, buffer_.size() - end_), ec);
            end_ += last_read_;
            if (ec) return 0;
        }
        return take(buffers);
    }

    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        return next_.write_some(buffers, ec);
    }
    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        return next_.write_some(buffers);
    }

    template <typename ConstBuffers, typename Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    template <typename MutableBuffers, typename Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{this, buffers}, token, next_);
    }

private:
    template <typename MutableBuffers>
    struct ReadOp {
        FramedReader* self_;
        MutableBuffers buffers_;
        int state_ = 0;

        template <typename Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (state_) {
                case 0:
                    if (self_->can_take()) {
                        state_ = 1;
                        boost::asio::post(std::move(self));  // never complete inside the initiation
                        return;
                    }
                    break;
                case 1:
                    self.complete({}, self_->take(buffers_));
                    return;
                default:
                    if (ec) {
                        self.complete(ec, 0);
                        return;
                    }
                    self_->end_ += n;
                    self_->last_read_ = n;
                    if (self_->can_take()) {
                        self.complete({}, self_->take(buffers_));
                        return;
                    }
                    break;
            }
            if (!self_->make_room()) {
                self.complete(boost::asio::error::no_buffer_space, 0);
                return;
            }
            state_ = 2;
            auto* r = self_;
            r->next_.async_read_some(boost::asio::buffer(r->buffer_.data() + r->end_, r->buffer_.size() - r->end_),
                                     std::move(self));
        }
    };

    [[nodiscard]] std::size_t header_size(std::size_t p) const noexcept {
        const std::uint8_t len7 = buffer_[p + 1] & 0x7F;
        return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8
                                                  : 0) +
               ((buffer_[p + 1] & 0x80) != 0 ? 4 : 0);
    }

    // The whole size of the frame starting at `p`, when its header is buffered.
    [[nodiscard]] bool frame_size(std::size_t p, std::uint64_t& total) const noexcept {
        if (end_ - p < 2) return false;
        const std::size_t header = header_size(p);
        if (end_ - p < header) return false;
        const std::uint8_t len7 = buffer_[p + 1] & 0x7F;
        std::uint64_t payload = len7;
        if (len7 >= 126) {
            const std::size_t bytes = len7 == 126 ? 2 : 8;
            payload = 0;
            for (std::size_t i = 0; i < bytes; ++i) payload = (payload << 8) | buffer_[p + 2 + i];
        }
        total = header + payload;
        return total >= payload;  // no wrap-around
    }

    [[nodiscard]] bool can_take() const noexcept {
        if (end_ == begin_) return false;
        if (in_frame_ != 0) return true;
        std::uint64_t total = 0;
        return frame_size(begin_, total);
    }

    template <typename MutableBuffers>
    std::size_t take(const MutableBuffers& buffers) {
        if (in_frame_ == 0) (void)frame_size(begin_, in_frame_);
        const std::uint64_t limit = std::min<std::uint64_t>(in_frame_, end_ - begin_);
        const std::size_t n = boost::asio::buffer_copy(
            buffers, boost::asio::buffer(buffer_.data() + begin_, static_cast<std::size_t>(limit)));
        begin_ += n;
        in_frame_ -= n;
        return n;
    }

    // Moves the unread bytes to the front; false when the buffer is full of them.
    bool make_room() {
        if (begin_ == end_) {
            begin_ = end_ = 0;
        } else if (begin_ > 0 && end_ == buffer_.size()) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        return end_ < buffer_.size();
    }

    Next next_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t in_frame_ = 0;  // bytes of the current frame not yet handed over
    std::size_t last_read_ = 0;
};

template <typename Next>
void teardown(boost::beast::role_type role, FramedReader<Next>& s, boost::system::error_code& ec) {
    using boost::beast::teardown;
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <typename Next, typename Handler>
void async_teardown(boost::beast::role_type role, FramedReader<Next>& s, Handler&& handler) {
    using boost::beast::async_teardown;
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}


}  // namespace quandrel::ws_connect
