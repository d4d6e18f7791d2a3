// The administrator setting CardRemovalBehavior (what the card-removal
// monitor does when the log-on card leaves: 0 nothing, 1 lock the screen,
// 2 log out), as the console's Tools menu reads and writes it.
#pragma once

#include <cstdint>

// The stored value; 1 when the key or value is missing or not a REG_DWORD.
uint32_t getCardRemovalBehavior();

// Stores the value. False when the key cannot be opened, the value cannot
// be set or the administrator file cannot be written; a change that was not
// written is dropped from this process's copy of the file, so the next read
// answers what the file holds.
bool setCardRemovalBehavior(uint32_t value);

// Whether the setting can be written: the write replaces the administrator
// file by a rename in the install root's reg/ folder.
bool CardRemovalBehaviorWritable();
