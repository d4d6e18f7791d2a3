// The console's text hook: every label and code-table text of the card data
// model passes through it, so that one function can later translate them.
#pragma once

#include <QString>

inline QString LoadString(const QString& text) { return text; }
