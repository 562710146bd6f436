#pragma once
// The live traffic graph: two series (received, sent) of the last POINTS
// samples in bytes per second. The series is plain data kept apart from the
// painting, so what is drawn can be checked without a screen.

#include <QString>
#include <QWidget>

#include <array>
#include <cstddef>

namespace obrelin {

class BandwidthSeries {
 public:
  static constexpr std::size_t POINTS = 30;

  BandwidthSeries() { reset(); }

  // Appends one value to each series, dropping the oldest; negative or
  // non-finite values count as 0.
  void push(double rx_bps, double tx_bps);
  // Back to POINTS zeros in each series.
  void reset();

  // i = 0 is the oldest sample, POINTS - 1 the newest.
  double rx(std::size_t i) const { return rx_[(head_ + i) % POINTS]; }
  double tx(std::size_t i) const { return tx_[(head_ + i) % POINTS]; }
  double newest_rx() const { return rx(POINTS - 1); }
  double newest_tx() const { return tx(POINTS - 1); }
  // The largest value of both series, at least 1.0 (the scale's top).
  double scale_max() const;

 private:
  std::array<double, POINTS> rx_{};
  std::array<double, POINTS> tx_{};
  std::size_t head_ = 0;  // index of the oldest sample
};

class BandwidthGraph : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::size_t POINTS = BandwidthSeries::POINTS;

  explicit BandwidthGraph(QWidget* parent = nullptr);

  void push(double rx_bps, double tx_bps);
  void reset();
  // The samples taken before the graph existed.
  void set_series(const BandwidthSeries& series);
  const BandwidthSeries& series() const { return series_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  BandwidthSeries series_;
};

namespace bw_graph {
// Padding of the plot inside the widget.
inline constexpr int PAD_LEFT = 42;
inline constexpr int PAD_RIGHT = 8;
inline constexpr int PAD_TOP = 6;
inline constexpr int PAD_BOTTOM = 20;

namespace detail {
// A rate as the graph's labels show it: "1,5 Mo/s", "2 Ko/s", "512 o/s".
QString fmt(double bps);
}  // namespace detail
}  // namespace bw_graph

}  // namespace obrelin
