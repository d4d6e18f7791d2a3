// Wiping PIN texts the dialogs held.
#pragma once

#include <openssl/crypto.h>

#include <QString>

// Overwrites the text's characters when this string is their only holder
// (a shared buffer is wiped by its last holder), then empties it.
inline void TLWipeText(QString& text) {
  if (!text.isEmpty() && text.isDetached())
    OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
  text.clear();
}
