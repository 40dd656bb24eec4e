#pragma once
// Owns one reference of a GObject (or any type with an unref function).

#include <glib-object.h>

#include <utility>

namespace zav_launcher_ui {

template <typename T, void (*Unref)(gpointer) = g_object_unref>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns.
  explicit GRef(T* owned) : p_(owned) {}
  GRef(GRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() { reset(); }

  void reset() {
    if (p_) Unref(p_);
    p_ = nullptr;
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace zav_launcher_ui
