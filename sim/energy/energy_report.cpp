#include "energy/energy_report.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "board/board.h"
#include "devices/supply/supply.h"

namespace sim {

namespace {

std::string format(const char* fmt, double a, double b = 0, double c = 0, double d = 0) {
  char text[160];
  std::snprintf(text, sizeof text, fmt, a, b, c, d);
  return text;
}

// "3 d 14:22:05"
std::string span_text(double seconds) {
  auto s = static_cast<long long>(seconds);
  char text[48];
  if (s >= 86400)
    std::snprintf(text, sizeof text, "%lld d %02lld:%02lld:%02lld", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

double battery_volts(Board& board, Nanos t) {
  if (const Battery* b = board.energy().battery()) return b->volts(t);
  if (auto* s = board.device<Supply>()) return s->battery_volts();
  return 0;
}

}  // namespace

std::vector<std::string> energy_summary(const Board& cboard) {
  auto& board = const_cast<Board&>(cboard);
  const BoardEnergy& e = board.energy();
  const EnergyMeter& m = e.meter();
  Nanos t = board.now();
  double seconds = static_cast<double>(t) * 1e-9;
  std::vector<std::string> out;
  std::vector<std::pair<double, std::string>> parts;
  double total = 0;
  for (std::size_t i = 0; i < m.channels().size(); ++i) {
    double q = m.charge(static_cast<int>(i), t);
    total += q;
    parts.emplace_back(q, m.channels()[i].name);
  }
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  auto sleep = board.sleep_meter().totals();
  double awake_s = static_cast<double>(sleep.awake) * 1e-9, asleep_s = static_cast<double>(sleep.asleep) * 1e-9;
  double avg = seconds > 0 ? total / seconds : 0;
  out.push_back(format("energy: %.3f mAh in total, average %.3f mA", total / 3.6, avg * 1e3) +
                format(" (awake %.3f mA, asleep %.4f mA)", awake_s > 0 ? e.charge_awake(t) / awake_s * 1e3 : 0.0,
                       asleep_s > 0 ? e.charge_asleep(t) / asleep_s * 1e3 : 0.0));
  std::string by;
  for (const auto& [q, name] : parts) {
    if (q <= 0) continue;
    by += (by.empty() ? "" : ", ") + name + format(" %.3f mAh", q / 3.6);
  }
  out.push_back("energy by part: " + by);
  const BatteryConfig& cfg = e.battery_config();
  if (avg > 0)
    out.push_back("battery: " + format("%.0f mAh", cfg.capacity_mah) + " lasts " +
                  span_text(cfg.capacity_mah * 3.6 / avg) + " from full at this run's average current");
  if (const Battery* b = e.battery())
    out.push_back(format("battery: %.1f %% left, %.3f V at the terminals, ", b->soc_percent(t), b->volts(t)) +
                  format("%.3f mAh drawn from it", b->drawn_coulombs(t) / 3.6));
  if (board.browned_out()) {
    double at = static_cast<double>(board.brownout_at()) * 1e-9;
    auto s = static_cast<long long>(at);
    char when[96];
    std::snprintf(when, sizeof when, "day %lld, %02lld:%02lld:%02lld", s / 86400 + 1, s / 3600 % 24, s / 60 % 60,
                  s % 60);
    out.push_back("battery empty: brown-out after " + span_text(at) + " (" + when + " of the run)");
  }
  return out;
}

EnergyTimeline::EnergyTimeline(Board& board, Nanos width, std::function<void(const Row&)> sink)
    : board_(board), width_(width), sink_(std::move(sink)), last_(board.now()), row_start_(board.now()) {
  charge_.assign(board.energy().meter().channels().size(), 0.0);
  board.energy().meter().on_change([this](Nanos t) { advance(t); }, nullptr);
}

void EnergyTimeline::advance(Nanos t) {
  if (finished_) return;
  const auto& channels = board_.energy().meter().channels();
  bool asleep = channels[static_cast<std::size_t>(board_.energy().mcu_channel())].state == 1;
  while (last_ < t) {
    Nanos end = std::min(t, row_start_ + width_);
    double span = static_cast<double>(end - last_) * 1e-9;
    for (std::size_t i = 0; i < channels.size(); ++i) charge_[i] += channels[i].now_amps * span;
    if (asleep) asleep_ += end - last_;
    last_ = end;
    if (end == row_start_ + width_) close_row(end);
  }
}

void EnergyTimeline::close_row(Nanos end) {
  Row r{row_start_, end - row_start_, {}, battery_volts(board_, end), 0};
  double w = static_cast<double>(r.width) * 1e-9;
  for (double& q : charge_) {
    r.amps.push_back(w > 0 ? q / w : 0);
    q = 0;
  }
  r.asleep = r.width ? static_cast<double>(asleep_) / static_cast<double>(r.width) : 0;
  asleep_ = 0;
  row_start_ = end;
  sink_(r);
}

void EnergyTimeline::finish(Nanos t) {
  advance(t);
  if (last_ > row_start_) close_row(last_);
  finished_ = true;
}

EnergyCsv::EnergyCsv(Board& board, std::ostream& out, Nanos width)
    : out_(out), timeline_(board, width, [this](const EnergyTimeline::Row& r) {
        char text[64];
        std::snprintf(text, sizeof text, "%.3f", static_cast<double>(r.start) * 1e-9);
        out_ << text;
        for (double a : r.amps) {
          std::snprintf(text, sizeof text, ",%.6f", a * 1e3);
          out_ << text;
        }
        double total = 0;
        for (double a : r.amps) total += a;
        std::snprintf(text, sizeof text, ",%.6f,%.4f,%.3f\n", total * 1e3, r.volts, r.asleep);
        out_ << text;
      }) {
  out_ << "t_s";
  for (const auto& c : board.energy().meter().channels()) out_ << "," << c.name << "_mA";
  out_ << ",total_mA,battery_V,asleep\n";
}

EnergyHtml::EnergyHtml(Board& board) : board_(board) {
  timeline_ = std::make_unique<EnergyTimeline>(board, kSec, [this](const EnergyTimeline::Row& r) { add(r); });
}

void EnergyHtml::add(const EnergyTimeline::Row& r) {
  // Rows are merged pairwise into the last one until it is as wide as the
  // widest; past 4096 rows all are merged in pairs.
  auto merge = [](EnergyTimeline::Row& a, const EnergyTimeline::Row& b) {
    double wa = static_cast<double>(a.width), wb = static_cast<double>(b.width);
    for (std::size_t i = 0; i < a.amps.size(); ++i) a.amps[i] = (a.amps[i] * wa + b.amps[i] * wb) / (wa + wb);
    a.asleep = (a.asleep * wa + b.asleep * wb) / (wa + wb);
    a.volts = b.volts;
    a.width += b.width;
  };
  Nanos width = rows_.empty() ? r.width : rows_.front().width;
  if (!rows_.empty() && rows_.back().width < width) merge(rows_.back(), r);
  else rows_.push_back(r);
  if (rows_.size() > 4096) {
    std::vector<EnergyTimeline::Row> merged;
    for (std::size_t i = 0; i < rows_.size(); i += 2) {
      merged.push_back(rows_[i]);
      if (i + 1 < rows_.size()) merge(merged.back(), rows_[i + 1]);
    }
    rows_ = std::move(merged);
  }
}

namespace {

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

const char* kColours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
                          "#7f7f7f", "#bcbd22", "#17becf", "#393b79", "#637939", "#8c6d31", "#843c39",
                          "#7b4173", "#3182bd", "#e6550d", "#31a354", "#756bb1", "#636363"};

}  // namespace

std::string EnergyHtml::write(const std::string& path, Nanos t, const std::string& title) {
  timeline_->finish(t);
  const auto& channels = board_.energy().meter().channels();
  std::ofstream f(path, std::ios::trunc);
  if (!f) return "cannot write " + path;
  // The parts that drew anything, the largest first.
  std::vector<std::pair<double, std::size_t>> order;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    double q = board_.energy().meter().charge(static_cast<int>(i), t);
    if (q > 0) order.emplace_back(q, i);
  }
  std::sort(order.rbegin(), order.rend());
  const double W = 1000, H = 320, L = 70, R = 40, T = 20, B = 40;
  double t0 = rows_.empty() ? 0 : static_cast<double>(rows_.front().start) * 1e-9;
  double t1 = std::max(t0 + 1e-9, static_cast<double>(t) * 1e-9);
  auto x = [&](double s) { return L + (W - L - R) * (s - t0) / (t1 - t0); };
  // One band for each run of rows mostly asleep.
  auto bands = [&]() {
    std::string s;
    for (std::size_t i = 0; i < rows_.size();) {
      if (rows_[i].asleep <= 0.5) {
        ++i;
        continue;
      }
      double a = static_cast<double>(rows_[i].start) * 1e-9, b = a;
      for (; i < rows_.size() && rows_[i].asleep > 0.5; ++i)
        b = static_cast<double>(rows_[i].start + rows_[i].width) * 1e-9;
      s += format("<rect x=\"%.1f\" y=\"20\" width=\"%.2f\" height=\"260\" fill=\"#e8eef8\"/>", x(a),
                  std::max(0.5, x(b) - x(a)));
    }
    return s;
  };
  auto time_axis = [&]() {
    std::string s;
    for (int i = 0; i <= 5; ++i) {
      double v = t0 + (t1 - t0) * i / 5;
      s += format("<text x=\"%.1f\" y=\"298\" font-size=\"11\" text-anchor=\"middle\">", x(v)) + span_text(v) + "</text>";
    }
    return s;
  };
  // Current on a log scale from 1 µA to 1 A.
  auto y_amps = [&](double a) { return T + (H - T - B) * (1 - (std::log10(std::max(a, 1e-6)) + 6) / 6); };
  std::string plot = format("<svg viewBox=\"0 0 %.0f %.0f\" width=\"100%%\" role=\"img\" aria-label=\"current\">", W, H);
  plot += bands();
  for (int d = -6; d <= 0; ++d) {
    double y = y_amps(std::pow(10.0, d));
    static const char* labels[] = {"1 µA", "10 µA", "100 µA", "1 mA", "10 mA", "100 mA", "1 A"};
    plot += format("<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>", L, W - R, y, y) +
            format("<text x=\"%.0f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\">", L - 4, y + 4) +
            labels[d + 6] + "</text>";
  }
  std::string legend;
  for (std::size_t k = 0; k < order.size(); ++k) {
    std::size_t ch = order[k].second;
    const char* colour = kColours[k % (sizeof kColours / sizeof *kColours)];
    std::string pts;
    for (const auto& r : rows_) {
      double a = static_cast<double>(r.start) * 1e-9, b = a + static_cast<double>(r.width) * 1e-9;
      pts += format("%.1f,%.1f %.1f,%.1f ", x(a), y_amps(r.amps[ch]), x(b), y_amps(r.amps[ch]));
    }
    plot += std::string("<polyline fill=\"none\" stroke-width=\"1.2\" stroke=\"") + colour + "\" points=\"" + pts +
            "\"/>";
    legend += std::string("<li><span style=\"background:") + colour + "\"></span>" + escape(channels[ch].name) +
              format(": %.3f mAh (%.1f mA mean)</li>", order[k].first / 3.6,
                     order[k].first / std::max(1e-9, static_cast<double>(t) * 1e-9) * 1e3);
  }
  plot += time_axis() + "</svg>";
  // The battery's voltage.
  double vmin = 1e9, vmax = -1e9;
  for (const auto& r : rows_) vmin = std::min(vmin, r.volts), vmax = std::max(vmax, r.volts);
  if (rows_.empty()) vmin = 0, vmax = 1;
  if (vmax - vmin < 0.1) vmin -= 0.05, vmax += 0.05;
  auto y_volts = [&](double v) { return T + (H - T - B) * (1 - (v - vmin) / (vmax - vmin)); };
  std::string volts = format("<svg viewBox=\"0 0 %.0f %.0f\" width=\"100%%\" role=\"img\" aria-label=\"battery\">", W, H);
  volts += bands();
  for (int i = 0; i <= 4; ++i) {
    double v = vmin + (vmax - vmin) * i / 4;
    volts += format("<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>", L, W - R, y_volts(v),
                    y_volts(v)) +
             format("<text x=\"%.0f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\">%.2f V</text>", L - 4,
                    y_volts(v) + 4, v);
  }
  std::string vpts;
  for (const auto& r : rows_)
    vpts += format("%.1f,%.1f ", x(static_cast<double>(r.start + r.width) * 1e-9), y_volts(r.volts));
  volts += "<polyline fill=\"none\" stroke=\"#d62728\" stroke-width=\"1.5\" points=\"" + vpts + "\"/>" + time_axis() +
           "</svg>";
  std::string summary;
  for (const auto& line : energy_summary(board_)) summary += "<li>" + escape(line) + "</li>";
  f << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
       "<title>Energy: " << escape(title) << "</title><style>"
       "body{font-family:sans-serif;margin:1.5em;max-width:1100px}h1{font-size:1.3em}h2{font-size:1.1em}"
       "ul.legend{list-style:none;padding:0;columns:2}ul.legend span{display:inline-block;width:1em;height:.7em;"
       "margin-right:.4em}.note{color:#555;font-size:.9em}</style></head><body>\n"
    << "<h1>Energy: " << escape(title) << "</h1>\n<ul id=\"summary\">" << summary << "</ul>\n"
    << "<h2>Current by part</h2><p class=\"note\">Mean current over each interval, log scale; shaded: the "
       "processor in STOP mode.</p>\n<div id=\"current\">" << plot << "</div>\n<ul class=\"legend\">" << legend
    << "</ul>\n<h2>Battery voltage</h2>\n<div id=\"battery\">" << volts << "</div>\n</body></html>\n";
  f.close();
  return f ? std::string() : "cannot write " + path;
}

}  // namespace sim
