// Room for a few values in the object itself, on the heap beyond: what a
// search or a split needs per call, so that the common small cases make no
// heap call. Internal to the library.
#ifndef KIV_CORE_SMALL_BUFFER_H
#define KIV_CORE_SMALL_BUFFER_H

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "kiv/kiv.h"

inline namespace KIV_PRECISION_NS {

/// Room for values of T, a trivially copyable type: the first N in the
/// object, more on the heap once asked for.
template <class T, std::size_t N>
class KIVsmallBuffer {
    static_assert(std::is_trivially_copyable<T>::value, "values are moved as bytes");

public:
    KIVsmallBuffer() = default;
    ~KIVsmallBuffer() {
        if (data_ != local_) delete[] data_;
    }
    KIVsmallBuffer(const KIVsmallBuffer&) = delete;
    KIVsmallBuffer& operator=(const KIVsmallBuffer&) = delete;

    /// Room for at least n values; what the buffer held is lost when it grows.
    T* get(std::size_t n) {
        if (n > room_) replace(n, 0);
        return data_;
    }
    /// Room for at least n values, keeping the first `keep` of those held.
    T* grow(std::size_t n, std::size_t keep) {
        if (n > room_) replace(n, keep);
        return data_;
    }
    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t room() const { return room_; }

private:
    void replace(std::size_t n, std::size_t keep) {
        T* more = new T[n];
        std::copy(data_, data_ + std::min(keep, room_), more);
        if (data_ != local_) delete[] data_;
        data_ = more;
        room_ = n;
    }

    T local_[N];
    T* data_ = local_;
    std::size_t room_ = N;
};

} // inline namespace KIV_PRECISION_NS

#endif
