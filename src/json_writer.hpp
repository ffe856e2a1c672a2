// Compact JSON output by the program's encoding rules: members in the order written, floats in
// the shortest form that reads back to the same value and always with a fraction or exponent
// (1 is written 1.0), non-finite floats as null, integers as integers, standard string escaping.
// Appends to a caller-owned string, so hot paths can reuse one buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quandrel::json {

void append_double(std::string& out, double v);
// Escapes quotation mark, reverse solidus and control characters; other bytes pass unchanged.
void append_string(std::string& out, std::string_view s);

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    Writer& begin_object() {
        sep();
        out_ += '{';
        first_ = true;
        return *this;
    }
    Writer& end_object() {
        out_ += '}';
        first_ = false;
        return *this;
    }
    Writer& begin_array() {
        sep();
        out_ += '[';
        first_ = true;
        return *this;
    }
    Writer& end_array() {
        out_ += ']';
        first_ = false;
        return *this;
    }

    // Writes `"name":`; the next value call writes the member's value.
    Writer& key(std::string_view name) {
        sep();
        append_string(out_, name);
        out_ += ':';
        after_key_ = true;
        return *this;
    }

    Writer& value(std::string_view s) {
        sep();
        append_string(out_, s);
        return *this;
    }
    Writer& value(const char* s) { return value(std::string_view(s)); }
    Writer& value(const std::string& s) { return value(std::string_view(s)); }
    Writer& value(double v) {
        sep();
        append_double(out_, v);
        return *this;
    }
    Writer& value(bool b) {
        sep();
        out_ += b ? "true" : "false";
        return *this;
    }
    Writer& value(std::int64_t v) {
        sep();
        out_ += std::to_string(v);
        return *this;
    }
    Writer& value(std::uint64_t v) {
        sep();
        out_ += std::to_string(v);
        return *this;
    }
    Writer& value(std::int32_t v) { return value(static_cast<std::int64_t>(v)); }
    Writer& value(std::uint32_t v) { return value(static_cast<std::uint64_t>(v)); }
    Writer& null() {
        sep();
        out_ += "null";
        return *this;
    }
    template <typename T>
    Writer& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }

    // Inserts already-encoded JSON as one value.
    Writer& raw(std::string_view json) {
        sep();
        out_ += json;
        return *this;
    }

    template <typename T>
    Writer& member(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

    std::string& out() { return out_; }

private:
    void sep() {
        if (after_key_) {
            after_key_ = false;
            first_ = false;
            return;
        }
        if (!first_ && !out_.empty()) {
            const char last = out_.back();
            if (last != '{' && last != '[') out_ += ',';
        }
        first_ = false;
    }

    std::string& out_;
    bool first_ = true;
    bool after_key_ = false;
};

}  // namespace quandrel::json
