// PIN texts: the bytes the card service takes (ASCII only, wiped when they go
// out of scope), and the wipe of a PIN kept as a QString.
#pragma once

#include <openssl/crypto.h>

#include <QByteArray>
#include <QString>
#include <cstdint>

class SecretText {
 public:
  explicit SecretText(const QString& text) {
    for (QChar c : text) {
      if (c.unicode() > 0x7F) return;  // would be sent as '?'
    }
    bytes_ = text.toLatin1();
    ascii_ = true;
  }
  ~SecretText() {
    if (!bytes_.isEmpty()) OPENSSL_cleanse(bytes_.data(), static_cast<size_t>(bytes_.size()));
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  bool ascii() const { return ascii_; }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes_.constData()); }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

 private:
  QByteArray bytes_;
  bool ascii_ = false;
};

// Overwrites the PIN's characters and empties it. Detaches first: a copy that
// shares its data is not wiped.
inline void TLWipePin(QString& pin) {
  if (!pin.isEmpty()) OPENSSL_cleanse(pin.data(), static_cast<size_t>(pin.size()) * sizeof(QChar));
  pin = QString();
}
