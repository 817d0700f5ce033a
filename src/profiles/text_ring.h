#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace velmora::profiles {

// The newest lines of a monitor: appending to a full ring drops the oldest line. No lock of its own;
// the owner guards it.
class TextRing {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 1000;

    explicit TextRing(std::size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity == 0 ? 1 : capacity) {}

    void push_back(std::string line) {
        if (lines_.size() == capacity_) lines_.pop_front();
        lines_.push_back(std::move(line));
    }
    void clear() { lines_.clear(); }

    std::size_t size() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }
    std::size_t capacity() const { return capacity_; }
    // Oldest first.
    std::vector<std::string> lines() const { return {lines_.begin(), lines_.end()}; }
    // The newest `count` lines, oldest first.
    std::vector<std::string> last(std::size_t count) const {
        const std::size_t n = count < lines_.size() ? count : lines_.size();
        return {lines_.end() - static_cast<std::ptrdiff_t>(n), lines_.end()};
    }

private:
    std::size_t capacity_;
    std::deque<std::string> lines_;
};

}  // namespace velmora::profiles
