// One row of the table that `./dev bench` ends with: a line that starts with "goal" and holds
// tab-separated fields (figure, project, floor, ratio, goal, verdict), so that every bench,
// a script included, reports the same way and the table needs no knowledge of any bench.
// A figure with no floor gives "-" for the floor and the ratio.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace bench {

inline std::string figure_text(double value, const char* unit) {
  char text[64];
  const double size = std::fabs(value);
  std::snprintf(text, sizeof text,
                size >= 100  ? "%.0f %s"
                : size >= 10 ? "%.1f %s"
                             : "%.3g %s",
                value, unit);
  return text;
}

inline void goal_row(const std::string& figure, const std::string& project,
                     const std::string& floor, const std::string& ratio, const std::string& goal,
                     bool met) {
  std::printf("goal\t%s\t%s\t%s\t%s\t%s\t%s\n", figure.c_str(), project.c_str(), floor.c_str(),
              ratio.c_str(), goal.c_str(), met ? "met" : "NOT met");
  std::fflush(stdout);
}

// The project's figure against the floor's, both in `unit`: met when the ratio is at most
// `at_most`.
inline bool goal_ratio(const std::string& figure, double project, double floor, const char* unit,
                       double at_most) {
  const double ratio = floor > 0 ? project / floor : 0;
  const bool met = floor > 0 && ratio <= at_most;
  char r[32];
  char g[32];
  std::snprintf(r, sizeof r, floor > 0 ? "%.3f" : "-", ratio);
  std::snprintf(g, sizeof g, "<= %.2f x", at_most);
  goal_row(figure, figure_text(project, unit), figure_text(floor, unit), r, g, met);
  return met;
}

// A figure with a bound of its own and no floor.
inline bool goal_at_most(const std::string& figure, double project, const char* unit,
                         double at_most) {
  const bool met = project <= at_most;
  goal_row(figure, figure_text(project, unit), "-", "-", "<= " + figure_text(at_most, unit), met);
  return met;
}

} // namespace bench
