// CPtrArray: a growable array of pointers (the card manager list).
#include <cstring>
#include <new>

#include "edgeid.h"

namespace tl::edge {
namespace {

// Automatic growth step for the current size.
int AutoStep(int size) {
  // The step grows with the array: 10 slots give 4, 100 give 12, and from 8192 on it stays at
  // 1024.
  if (size < 32) return 4;
  if (size < 8192) return size / 8;
  return 1024;
}

}  // namespace

// Frees the slots only; the objects pointed to remain the caller's.
CPtrArray::~CPtrArray() { delete[] data_; }

// The other methods grow through here. A growBy of -1 keeps the current step and 0 selects the
// automatic one. When memory runs out, slots and size stay as they were.
bool CPtrArray::SetSize(int newSize, int growBy) {
  if (newSize < 0) return false;
  if (growBy != -1) growBy_ = growBy;
  // Only size 0 releases the memory; other reductions keep the capacity.
  if (newSize == 0) {
    delete[] data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return true;
  }
  if (data_ == nullptr) {
    void** fresh = new (std::nothrow) void*[newSize]();
    if (fresh == nullptr) return false;
    data_ = fresh;
    size_ = capacity_ = newSize;
    return true;
  }
  if (newSize > capacity_) {
    // With size and capacity 40 and an automatic step, asking for 41 allocates 45. A request
    // beyond the step gets exactly its own size.
    const int step = growBy_ != 0 ? growBy_ : AutoStep(size_);
    int capacity = capacity_ + step;
    if (capacity < newSize) capacity = newSize;
    void** fresh = new (std::nothrow) void*[capacity]();
    if (fresh == nullptr) return false;
    std::memcpy(fresh, data_, sizeof(void*) * static_cast<size_t>(size_));
    delete[] data_;
    data_ = fresh;
    capacity_ = capacity;
    size_ = newSize;
    return true;
  }
  // Slots left over from an earlier reduction may still hold old pointers.
  for (int i = size_; i < newSize; ++i) data_[i] = nullptr;
  size_ = newSize;
  return true;
}

void* CPtrArray::GetAt(int index) const {
  // Null can therefore mean a bad index or a stored null.
  if (index < 0 || index >= size_) return nullptr;
  return data_[index];
}

// Writing past the end grows the array, and the slots in between become null.
void CPtrArray::SetAtGrow(int index, void* p) {
  if (index < 0) return;
  if (index >= size_ && !SetSize(index + 1)) return;
  data_[index] = p;
}

int CPtrArray::Add(void* p) {
  const int index = size_;
  if (!SetSize(size_ + 1)) return -1;
  data_[index] = p;
  return index;
}

int CPtrArray::Append(const CPtrArray& other) {
  const int first = size_;
  if (other.size_ == 0) return first;
  // The other array may be this one: copy its slots first.
  const int count = other.size_;
  // SetSize can free data_, which is also other.data_ when an array is appended to itself.
  void** slots = new (std::nothrow) void*[count];
  if (slots == nullptr) return -1;
  std::memcpy(slots, other.data_, sizeof(void*) * static_cast<size_t>(count));
  if (SetSize(size_ + count)) std::memcpy(data_ + first, slots, sizeof(void*) * static_cast<size_t>(count));
  delete[] slots;
  return first;
}

void CPtrArray::Copy(const CPtrArray& other) {
  if (this == &other) return;
  if (!SetSize(other.size_)) return;
  if (other.size_ > 0) std::memcpy(data_, other.data_, sizeof(void*) * static_cast<size_t>(other.size_));
}

// An index past the end leaves null slots before it. Otherwise the tail moves up first: inserting
// 2 at index 1 of 3 moves slots 1 and 2 to 3 and 4.
void CPtrArray::InsertAt(int index, void* p, int count) {
  if (index < 0 || count <= 0) return;
  if (index >= size_) {
    if (!SetSize(index + count)) return;
  } else {
    const int old = size_;
    if (!SetSize(size_ + count)) return;
    std::memmove(data_ + index + count, data_ + index, sizeof(void*) * static_cast<size_t>(old - index));
    for (int i = index; i < index + count; ++i) data_[i] = nullptr;
  }
  for (int i = index; i < index + count; ++i) data_[i] = p;
}

void CPtrArray::InsertAt(int index, const CPtrArray& other) {
  if (index < 0 || other.size_ == 0 || this == &other) return;
  // Opens the gap filled with the first pointer; the loop then sets the others.
  InsertAt(index, other.data_[0], other.size_);
  for (int i = 1; i < other.size_ && index + i < size_; ++i) data_[index + i] = other.data_[i];
}

void CPtrArray::RemoveAt(int index, int count) {
  if (index < 0 || count <= 0 || index >= size_) return;
  // Compared by subtraction, so a huge count cannot overflow.
  if (count > size_ - index) count = size_ - index;
  const int tail = size_ - (index + count);
  if (tail > 0) std::memmove(data_ + index, data_ + index + count, sizeof(void*) * static_cast<size_t>(tail));
  size_ -= count;
}

void CPtrArray::RemoveAll() { (void)SetSize(0); }

void CPtrArray::FreeExtra() {
  if (capacity_ == size_) return;
  void** fresh = nullptr;
  if (size_ > 0) {
    // If this fails, the larger block simply stays in use.
    fresh = new (std::nothrow) void*[size_];
    if (fresh == nullptr) return;
    std::memcpy(fresh, data_, sizeof(void*) * static_cast<size_t>(size_));
  }
  delete[] data_;
  data_ = fresh;
  capacity_ = size_;
}

// Compares addresses, not contents, and returns the first match.
int CPtrArray::GetIndex(const void* p) const {
  for (int i = 0; i < size_; ++i) {
    if (data_[i] == p) return i;
  }
  return -1;
}

}  // namespace tl::edge
