#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace CollectionsPlover {

// A stack of trivially copyable elements whose first N live inline, so that the
// shallow stacks of most calls never allocate. Growth doubles on the heap.
template <typename T, std::size_t N>
class SmallStack {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    SmallStack() = default;
    SmallStack(const SmallStack&) = delete;
    SmallStack& operator=(const SmallStack&) = delete;

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    T& top() noexcept { return data_[size_ - 1]; }
    T& operator[](std::size_t index) noexcept { return data_[index]; }
    const T& operator[](std::size_t index) const noexcept { return data_[index]; }

    void push(const T& value) {
        if (size_ == capacity_) [[unlikely]] {
            grow();
        }
        data_[size_++] = value;
    }
    // Room for `size` elements, so that pushes up to that size cannot fail.
    void reserve(std::size_t size) {
        while (capacity_ < size) {
            grow();
        }
    }
    // A push into room made by reserve.
    void push_reserved(const T& value) noexcept { data_[size_++] = value; }

    void pop() noexcept { --size_; }
    // Drops the elements from `size` on.
    void truncate(std::size_t size) noexcept { size_ = std::min(size_, size); }

private:
    [[gnu::noinline]] void grow() {
        auto bigger = std::make_unique<T[]>(capacity_ * 2);
        std::copy(data_, data_ + size_, bigger.get());
        heap_ = std::move(bigger);
        data_ = heap_.get();
        capacity_ *= 2;
    }

    // The inline room is left unconstructed, so that elements without a
    // trivial default constructor (a std::variant) cost nothing until pushed.
    union Inline {
        Inline() noexcept {}
        T elements[N];
    };

    Inline inline_;
    std::unique_ptr<T[]> heap_;
    T* data_ = inline_.elements;
    std::size_t size_ = 0;
    std::size_t capacity_ = N;
};

}  // namespace CollectionsPlover
