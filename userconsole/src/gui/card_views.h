// The views of the console's view stack that show no personal information:
// the blank view, the reader view and "Smart Card Info".
#pragma once

#include <QWidget>

class QLabel;
class TLCard;

// A logo at the bottom right: the view of nothing selected.
class QBlanckView : public QWidget {
  Q_OBJECT
 public:
  explicit QBlanckView(QWidget* parent = nullptr);
};

// A reader without more to show: the same logo.
class QReaderView : public QWidget {
  Q_OBJECT
 public:
  explicit QReaderView(QWidget* parent = nullptr);
};

// "Smart Card Info": the card's user name, manufacturer, model and serial.
class QCardView : public QWidget {
  Q_OBJECT
 public:
  explicit QCardView(QWidget* parent = nullptr);
  void UpdateView(const TLCard& card);

  QString userName() const;
  QString manufacturer() const;
  QString model() const;
  QString serialNumber() const;

 private:
  QLabel* userName_;
  QLabel* manufacturer_;
  QLabel* model_;
  QLabel* serial_;
};
