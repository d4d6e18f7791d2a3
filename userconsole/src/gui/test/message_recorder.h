// A message-box sink for tests: records every box and answers from a queue
// (OK when the queue is empty).
#pragma once

#include <QList>
#include <QMessageBox>

#include "message_box.h"

class MessageRecorder {
 public:
  MessageRecorder() {
    TLSetMessageBoxSink([this](const TLMessageRequest& request) {
      shown.append(request);
      if (answers.isEmpty()) return QMessageBox::Ok;
      return answers.takeFirst();
    });
  }
  ~MessageRecorder() { TLSetMessageBoxSink({}); }
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  QList<TLMessageRequest> shown;
  QList<QMessageBox::StandardButton> answers;
};
