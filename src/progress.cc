// Progress indicators: the dot rows written into the log, and the bar redrawn in place on a
// terminal at most five times a second; and the transfer rates that the indicators and the
// result lines print, with one rule for their precision.
//
// Module state (anonymous namespace): the selected implementation and whether the user forced
// it, the flags the SIGHUP/SIGUSR1 and SIGWINCH handlers set (acted on at the next creation or
// drawing), and the last measured screen width, kept from one bar to the next.
#include "progress.h"

#include <strings.h>
#include <unistd.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "log.h"
#include "options.h"
#include "ptimer.h"
#include "utils.h"

namespace {
struct progress_implementation;
}

// Every indicator record starts with the implementation that made it, so that later calls reach
// the same implementation even if the selection changed meanwhile. The records of the
// implementations derive from it; a progress_ptr frees whichever it holds.
struct progress_indicator {
  const progress_implementation *impl = nullptr;
  virtual ~progress_indicator() = default;
};

namespace {

// One kind of indicator. Every member except set_params acts on records made by its create.
struct progress_implementation {
  const char *name;
  bool interactive;  // redrawn in place: worth updating while no data arrives
  // Makes the record for one transfer and draws its start; the caller owns the record.
  progress_ptr (*create)(const char *name, int64_t initial, int64_t total);
  // Records `howmuch` new bytes at `dltime` seconds; draws nothing.
  void (*update)(progress_indicator &p, int64_t howmuch, double dltime);
  // Draws what the recorded state calls for, which may be nothing.
  void (*draw)(progress_indicator &p);
  // Draws the final state at `dltime`; the record is freed by its owner afterwards.
  void (*finish)(progress_indicator &p, double dltime);
  // Applies the parameters after ":" of the selecting value (null when there was no ":").
  void (*set_params)(const char *params);
};

const progress_implementation *current_impl = nullptr;
bool current_impl_locked = false;
volatile sig_atomic_t output_redirected = 0;
volatile sig_atomic_t received_sigwinch = 0;
int screen_width = 0;

// The printf precision that keeps a rate at four significant characters, in the indicators and
// in the result lines alike.
int rate_decimals(double rate) { return rate >= 99.95 ? 0 : rate >= 9.995 ? 1 : 2; }

// ---------------------------------------------------------------------------------------------
// Dots

struct dot_indicator : progress_indicator {
  int64_t initial_bytes = 0;  // present before the transfer
  int64_t total_bytes = 0;    // 0 when unknown
  int64_t pending = 0;        // received, not yet drawn
  double update_time = 0;
  double previous_update_time = 0;
  int64_t update_bytes = 0;  // bytes of the last update
  int64_t rows = 0;          // completed rows, including those skipped at creation
  int dots = 0;              // dots in the current row
  double row_start_time = 0;
  // The dot settings, taken once so that a row keeps its shape; never 0.
  int64_t dot_bytes = 1;
  int spacing = 1;
  int dots_in_line = 1;

  int64_t row_bytes() const { return dot_bytes * dots_in_line; }
};

dot_indicator &as_dot(progress_indicator &p) { return static_cast<dot_indicator &>(p); }

void append_row_header(std::string &out, const dot_indicator &dp) {
  out += aprintf("\n%6sK", number_to_static_string(dp.rows * dp.row_bytes() / 1024));
}

// Percentage, this row's speed and the time estimate (or, for the last row, the whole time).
void append_row_stats(std::string &out, dot_indicator &dp, double dltime, bool last) {
  int64_t row_bytes = dp.row_bytes();
  int64_t shown = dp.rows * row_bytes + dp.dots * dp.dot_bytes;
  if (last) shown += dp.pending;
  if (dp.total_bytes > 0) out += aprintf("%3d%%", static_cast<int>(100.0 * shown / dp.total_bytes));

  int64_t row_qty = last ? dp.dots * dp.dot_bytes + dp.pending : row_bytes;
  int64_t row_index = last ? dp.rows : dp.rows - 1;
  // Only what arrived in this transfer counts toward the speed of the row it resumed in.
  if (row_index == dp.initial_bytes / row_bytes) row_qty -= dp.initial_bytes % row_bytes;
  int units;
  double rate =
      calc_rate(std::max<int64_t>(row_qty, 0), std::max(dltime - dp.row_start_time, 0.0), &units);
  out += aprintf(" %4.*f%c", rate_decimals(rate), rate, " KMG"[units]);
  dp.row_start_time = dltime;

  if (last) {
    out += '=';
    if (dltime >= 10)
      out += eta_to_human_short(static_cast<int>(dltime), true);
    else
      out += print_decimal(dltime) + 's';
  } else if (dp.total_bytes > 0 && shown > dp.initial_bytes) {
    double eta = dltime * static_cast<double>(dp.total_bytes - shown) / (shown - dp.initial_bytes);
    if (eta >= 0 && eta < INT_MAX - 1) {
      out += ' ';
      out += eta_to_human_short(static_cast<int>(eta + 0.5), true);
    }
  }
}

progress_ptr dot_create(const char *, int64_t initial, int64_t total) {
  auto dp = std::make_unique<dot_indicator>();
  dp->initial_bytes = initial;
  dp->total_bytes = total;
  dp->dot_bytes = std::max<int64_t>(opt.dotbytes, 1);
  dp->spacing = std::max(opt.dotspacing, 1);
  dp->dots_in_line = std::max(opt.dotsinline, 1);
  if (initial <= 0) return progress_ptr(dp.release());

  // Rows the resumed part fills completely are summed up in one line; the rest of the
  // resumed part is drawn as commas.
  int64_t row_bytes = dp->row_bytes();
  int64_t remainder = initial % row_bytes;
  int64_t skipped = initial - remainder;
  std::string out;
  if (skipped) {
    int64_t skipped_k = skipped / 1024;
    int field = std::max(6, numdigit(skipped_k)) + 2;
    out += aprintf(_("\n%*s[ skipping %sK ]"), field, "", number_to_static_string(skipped_k));
  }
  dp->rows = skipped / row_bytes;
  // Without a comma the row header waits for the first dot, so that it is printed once.
  if (remainder >= dp->dot_bytes) append_row_header(out, *dp);
  for (; remainder >= dp->dot_bytes; remainder -= dp->dot_bytes) {
    if (dp->dots % dp->spacing == 0) out += ' ';
    out += ',';
    dp->dots++;
  }
  dp->pending = remainder;
  logputs(LOG_IF_PROGRESS, out.c_str());
  return progress_ptr(dp.release());
}

void dot_update(progress_indicator &p, int64_t howmuch, double dltime) {
  dot_indicator &dp = as_dot(p);
  dp.pending += howmuch;
  dp.previous_update_time = dp.update_time;
  dp.update_time = dltime;
  dp.update_bytes = howmuch;
}

// One read may complete several rows. Each row is stamped with the time its last byte arrived,
// taking the bytes of the read as spread evenly over the time since the update before, so that
// the rows of one read do not show the same instant and an absurd speed.
double row_end_time(const dot_indicator &dp, int64_t drawn) {
  int64_t earlier = dp.pending + drawn - dp.update_bytes;  // drawn bytes from older updates
  if (dp.update_bytes <= 0 || drawn <= earlier) return dp.update_time;
  double share = static_cast<double>(drawn - earlier) / dp.update_bytes;
  return dp.previous_update_time + (dp.update_time - dp.previous_update_time) * share;
}

// The whole drawing goes to the log in one write, so the log is flushed once per drawing.
void dot_draw(progress_indicator &p) {
  dot_indicator &dp = as_dot(p);
  if (dp.pending < dp.dot_bytes) return;
  std::string out;
  int64_t drawn = 0;  // bytes drawn in this call
  while (dp.pending >= dp.dot_bytes) {
    if (dp.dots == 0) append_row_header(out, dp);
    if (dp.dots % dp.spacing == 0) out += ' ';
    out += '.';
    dp.pending -= dp.dot_bytes;
    drawn += dp.dot_bytes;
    if (++dp.dots >= dp.dots_in_line) {
      dp.rows++;
      dp.dots = 0;
      append_row_stats(out, dp, row_end_time(dp, drawn), false);
    }
  }
  logputs(LOG_IF_PROGRESS, out.c_str());
}

void dot_finish(progress_indicator &p, double dltime) {
  dot_indicator &dp = as_dot(p);
  std::string out;
  if (dp.dots == 0) append_row_header(out, dp);
  for (int i = dp.dots; i < dp.dots_in_line; i++) {
    if (i % dp.spacing == 0) out += ' ';
    out += ' ';
  }
  append_row_stats(out, dp, dltime, true);
  logputs(LOG_IF_PROGRESS, out.c_str());
  logputs(LOG_IF_VERBOSE, "\n\n");
}

struct dot_style {
  const char *name;
  int64_t dotbytes;
  int dotspacing;
  int dotsinline;
};

constexpr dot_style dot_styles[] = {
    {"default", 1024, 10, 50},
    {"binary", 8192, 16, 48},
    {"mega", 65536, 8, 48},
    {"giga", 1048576, 8, 32},
};

void dot_set_params(const char *params) {
  if (!params || !*params) {
    if (!opt.dotstyle) return;
    params = opt.dotstyle->c_str();
  }
  for (const dot_style &style : dot_styles) {
    if (strcasecmp(params, style.name) != 0) continue;
    opt.dotbytes = style.dotbytes;
    opt.dotspacing = style.dotspacing;
    opt.dotsinline = style.dotsinline;
    return;
  }
  fprintf(stderr, _("Invalid dot style specification %s; leaving unchanged.\n"), quote(params));
}

// ---------------------------------------------------------------------------------------------
// Bar

constexpr int SPEED_HISTORY_SIZE = 20;
// Samples shorter than this keep growing; shorter ones would make the speed jitter.
constexpr double SPEED_SAMPLE_MIN = 0.15;
// A silence this long resets the speed history.
constexpr double STALL_START_TIME = 5;
// The bar is redrawn at most this often.
constexpr double REFRESH_INTERVAL = 0.2;
// The estimate is recomputed at most this often, so that it does not flicker.
constexpr double ETA_REFRESH_INTERVAL = 0.99;
// Columns of the estimate, kept blank while there is none.
constexpr int ETA_FIELD_COLS = 13;

struct bar_indicator : progress_indicator {
  std::string shown_name;
  int64_t initial_bytes = 0;
  int64_t total_bytes = 0;  // raised when more arrives than announced; 0 or less when unknown
  int64_t transfer_bytes = 0;
  double last_draw_time = 0;
  double update_time = 0;
  int width = 0;  // screen width minus 1: the last column is never used
  std::string image;
  int64_t step_count = 0;  // images drawn: drives name scrolling and the moving marker

  // Speed history: the last SPEED_HISTORY_SIZE samples and the one being gathered.
  int sample_pos = 0;
  std::array<double, SPEED_HISTORY_SIZE> sample_times{};
  std::array<int64_t, SPEED_HISTORY_SIZE> sample_bytes{};
  double sum_time = 0;
  int64_t sum_bytes = 0;
  double recent_since = 0;
  int64_t recent_amount = 0;
  bool stalled = false;

  double eta_taken_at = 0;
  int eta_shown = 0;  // 0 when none
};

bar_indicator &as_bar(progress_indicator &p) { return static_cast<bar_indicator &>(p); }

// How many bytes of `text` fit into `cols` columns, stopping before a character that would
// overflow; `*used` receives the columns they take.
size_t cols_to_bytes(std::string_view text, int cols, int *used) {
  mbstate_t state{};
  size_t i = 0;
  int taken = 0;
  while (i < text.size()) {
    wchar_t wc;
    size_t n = mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    int w;
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      // Past an invalid sequence every byte is one column.
      size_t bytes = std::min<size_t>(text.size() - i, cols - taken);
      i += bytes;
      taken += static_cast<int>(bytes);
      break;
    }
    if (n == 0) n = 1;
    w = wcwidth(wc);
    if (w < 0) w = 1;
    if (taken + w > cols) break;
    taken += w;
    i += n;
  }
  *used = taken;
  return i;
}

// Display columns of `text` in the current locale; an invalid sequence counts one column for
// each of its remaining bytes.
int count_cols(std::string_view text) {
  int cols = 0;
  cols_to_bytes(text, INT_MAX, &cols);
  return cols;
}

// The name as the terminal is to show it: a character the locale cannot print (a control such
// as ESC, an invalid byte) becomes "?", so that a name taken from a URL cannot drive the
// terminal.
std::string printable_name(std::string_view name) {
  std::string out;
  mbstate_t state{};
  size_t i = 0;
  while (i < name.size()) {
    wchar_t wc;
    size_t n = mbrtowc(&wc, name.data() + i, name.size() - i, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
      out += '?';
      state = mbstate_t{};
      i++;
      continue;
    }
    if (iswprint(wc))
      out.append(name.substr(i, n));
    else
      out += '?';
    i += n;
  }
  return out;
}

void measure_screen() {
  received_sigwinch = 0;
  int sw = determine_screen_width();
  if (sw == 0)
    sw = 80;
  else if (sw < 45)
    sw = 45;
  screen_width = sw;
}

void update_speed_ring(bar_indicator &bp, int64_t howmuch, double dltime) {
  double age = dltime - bp.recent_since;
  bp.recent_amount += howmuch;
  if (age < SPEED_SAMPLE_MIN) return;
  if (howmuch == 0) {
    if (age >= STALL_START_TIME) {
      // A stalled download would drag the average down for long after it resumes.
      bp.stalled = true;
      bp.sample_pos = 0;
      bp.sample_times.fill(0);
      bp.sample_bytes.fill(0);
      bp.sum_time = 0;
      bp.sum_bytes = 0;
      bp.recent_amount = 0;
    }
    return;
  }
  if (bp.stalled) {
    bp.stalled = false;
    age = 1;  // the stall itself is not counted
  }
  int pos = bp.sample_pos;
  bp.sum_time += age - bp.sample_times[pos];
  bp.sum_bytes += bp.recent_amount - bp.sample_bytes[pos];
  bp.sample_times[pos] = age;
  bp.sample_bytes[pos] = bp.recent_amount;
  bp.recent_since = dltime;
  bp.recent_amount = 0;
  bp.sample_pos = (pos + 1) % SPEED_HISTORY_SIZE;
}

// The name field: `field` columns, a long name cut and, while running, scrolled one column per
// image.
void append_name_field(std::string &img, const bar_indicator &bp, int field, bool done) {
  std::string_view name = bp.shown_name;
  int name_cols = count_cols(name);
  if (name_cols <= field) {
    img.append(name);
    img.append(field - name_cols, ' ');
    return;
  }
  int used;
  if (!opt.progress_noscroll && !done) {
    int offset = static_cast<int>(bp.step_count % (name_cols - field));
    name.remove_prefix(cols_to_bytes(name, offset, &used));
  }
  img.append(name.substr(0, cols_to_bytes(name, field, &used)));
  img.append(field - used, ' ');
}

void append_bar(std::string &img, const bar_indicator &bp, int size) {
  int64_t received = bp.initial_bytes + bp.transfer_bytes;
  std::string bar(size, ' ');
  if (bp.total_bytes > 0) {
    int initial_part =
        static_cast<int>(static_cast<double>(bp.initial_bytes) / bp.total_bytes * size);
    int received_part = static_cast<int>(static_cast<double>(received) / bp.total_bytes * size);
    std::fill_n(bar.begin(), initial_part, '+');
    if (received_part > initial_part) {
      std::fill(bar.begin() + initial_part, bar.begin() + received_part - 1, '=');
      bar[received_part - 1] = '>';
    }
  } else {
    // Nothing to measure against: a marker bounces between the brackets.
    int period = 2 * size - 6;
    int i = static_cast<int>(bp.step_count % period);
    int pos = i < size - 2 ? i + 1 : size - (i - size + 5);
    bar[pos - 1] = '<';
    bar[pos] = '=';
    bar[pos + 1] = '>';
  }
  img += '[';
  img += bar;
  img += ']';
}

void append_speed(std::string &img, const bar_indicator &bp, double dltime) {
  static const char *const byte_units[] = {" B/s", "KB/s", "MB/s", "GB/s"};
  static const char *const bit_units[] = {" b/s", "Kb/s", "Mb/s", "Gb/s"};
  if (bp.sum_time > 0 && bp.sum_bytes != 0) {
    int units;
    double rate = calc_rate(bp.sum_bytes + bp.recent_amount,
                            bp.sum_time + std::max(dltime - bp.recent_since, 0.0), &units);
    img += aprintf(" %4.*f%s", rate_decimals(rate), rate,
                   (opt.reportspeed ? bit_units : byte_units)[units]);
  } else {
    img += " --.-KB/s";
  }
}

void append_eta(std::string &img, bar_indicator &bp, double dltime) {
  if (bp.total_bytes <= 0) return;
  int64_t received = bp.initial_bytes + bp.transfer_bytes;
  if (bp.transfer_bytes > 0 && dltime > 3) {
    bool fresh = dltime - bp.eta_taken_at < ETA_REFRESH_INTERVAL;
    if (bp.total_bytes == received || bp.eta_shown == 0 || !fresh) {
      double eta = dltime * static_cast<double>(bp.total_bytes - received) / bp.transfer_bytes;
      if (eta >= INT_MAX - 1) {
        img.append(ETA_FIELD_COLS, ' ');
        return;
      }
      bp.eta_shown = static_cast<int>(eta + 0.5);
      bp.eta_taken_at = dltime;
    }
    img += aprintf(_("   eta %s"), eta_to_human_short(bp.eta_shown, false).c_str());
    return;
  }
  img.append(ETA_FIELD_COLS, ' ');
}

// The line is the name field, the percentage, the bar and the tail (size, speed, estimate or
// total time). It never takes more than `width` columns: the bar's graphic gives way first, and
// where even the line without it is too wide, the estimate is left out.
void create_image(bar_indicator &bp, double dltime, bool done) {
  std::string &img = bp.image;
  img.clear();
  int field = bp.width / 4;
  append_name_field(img, bp, field, done);
  img += ' ';
  int64_t received = bp.initial_bytes + bp.transfer_bytes;
  if (bp.total_bytes > 0) {
    int percentage = static_cast<int>(100.0 * received / bp.total_bytes);
    img += percentage < 100 ? aprintf("%3d%%", percentage) : std::string("100%");
  } else {
    img += "    ";
  }
  int head_cols = field + 1 + 4;

  std::string tail = " ";
  std::string size = human_readable(received, 1000, 2);
  if (size.size() < 7) tail.append(7 - size.size(), ' ');
  tail += size;
  tail += ' ';
  append_speed(tail, bp, dltime);
  size_t before_estimate = tail.size();
  if (!done) {
    append_eta(tail, bp, dltime);
  } else {
    tail += _("   in ");
    if (dltime >= 10)
      tail += eta_to_human_short(static_cast<int>(dltime), false);
    else
      tail += print_decimal(dltime) + 's';
  }
  int tail_cols = count_cols(tail);
  // The estimate field is ETA_FIELD_COLS wide, wider only for the longest estimates.
  int tail_space = std::max(tail_cols, count_cols(std::string_view(tail).substr(0, before_estimate)) +
                                           ETA_FIELD_COLS);

  int bar_size = bp.width - (head_cols + 2 + tail_space);
  if (bar_size >= 5) append_bar(img, bp, bar_size);
  bp.step_count++;
  if (bar_size < 5 && head_cols + tail_cols > bp.width) {
    tail.resize(before_estimate);
    tail_cols = count_cols(tail);
  }
  img += tail;

  int cols = head_cols + (bar_size >= 5 ? bar_size + 2 : 0) + tail_cols;
  if (cols < bp.width) img.append(bp.width - cols, ' ');
}

void display_image(const bar_indicator &bp) {
  // Redrawn lines would crowd the recent lines out of the saved log context.
  bool old = log_set_save_context(false);
  std::string line = '\r' + bp.image;
  logputs(LOG_IF_PROGRESS, line.c_str());
  log_set_save_context(old);
}

void raise_total(bar_indicator &bp) {
  int64_t received = bp.initial_bytes + bp.transfer_bytes;
  if (bp.total_bytes > 0 && received > bp.total_bytes) bp.total_bytes = received;
}

progress_ptr bar_create(const char *name, int64_t initial, int64_t total) {
  auto bp = std::make_unique<bar_indicator>();
  bp->shown_name = printable_name(name ? name : "");
  bp->initial_bytes = initial;
  // A resumed download of unknown length stays unknown rather than complete at `initial`.
  bp->total_bytes = total > 0 ? std::max(initial, total) : 0;
  if (screen_width == 0 || received_sigwinch) measure_screen();
  bp->width = screen_width - 1;
  logputs(LOG_IF_VERBOSE, "\n");
  create_image(*bp, 0, false);
  display_image(*bp);
  return progress_ptr(bp.release());
}

void bar_update(progress_indicator &p, int64_t howmuch, double dltime) {
  bar_indicator &bp = as_bar(p);
  bp.update_time = dltime;
  bp.transfer_bytes += howmuch;
  raise_total(bp);
  update_speed_ring(bp, howmuch, dltime);
}

void bar_draw(progress_indicator &p) {
  bar_indicator &bp = as_bar(p);
  bool force = false;
  if (received_sigwinch) {
    measure_screen();
    if (screen_width - 1 != bp.width) {
      bp.width = screen_width - 1;
      force = true;
    }
  }
  if (!force && bp.update_time - bp.last_draw_time < REFRESH_INTERVAL) return;
  create_image(bp, bp.update_time, false);
  display_image(bp);
  bp.last_draw_time = bp.update_time;
}

void bar_finish(progress_indicator &p, double dltime) {
  bar_indicator &bp = as_bar(p);
  raise_total(bp);
  create_image(bp, dltime, true);
  display_image(bp);
  logputs(LOG_IF_VERBOSE, "\n");
  logputs(LOG_IF_PROGRESS, "\n");
}

void bar_set_params(const char *params) {
  for (std::string_view rest = params ? params : ""; !rest.empty();) {
    size_t colon = rest.find(':');
    std::string_view word = rest.substr(0, colon);
    if (word == "force")
      current_impl_locked = true;
    else if (word == "noscroll")
      opt.progress_noscroll = true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  if (current_impl_locked) return;
  const char *term = getenv("TERM");
  if (opt.logfile || !isatty(fileno(stderr)) || (term && strcmp(term, "emacs") == 0))
    set_progress_implementation("dot");
}

// ---------------------------------------------------------------------------------------------

constexpr progress_implementation implementations[] = {
    {"dot", false, dot_create, dot_update, dot_draw, dot_finish, dot_set_params},
    {"bar", true, bar_create, bar_update, bar_draw, bar_finish, bar_set_params},
};

}  // namespace

bool valid_progress_implementation_p(std::string_view setting) {
  std::string_view type = setting.substr(0, setting.find(':'));
  for (const progress_implementation &impl : implementations)
    if (std::string_view(impl.name).starts_with(type)) return true;
  return false;
}

void set_progress_implementation(const char *setting) {
  if (!setting) setting = "bar";
  const char *colon = strchr(setting, ':');
  std::string_view type(setting, colon ? colon - setting : strlen(setting));
  for (const progress_implementation &impl : implementations) {
    if (!std::string_view(impl.name).starts_with(type)) continue;
    current_impl = &impl;
    current_impl_locked = false;
    impl.set_params(colon ? colon + 1 : nullptr);
    return;
  }
  abort();  // values are validated when they are set
}

void progress_schedule_redirect() { output_redirected = 1; }

void progress_handle_sigwinch(int) {
  received_sigwinch = 1;
  signal(SIGWINCH, progress_handle_sigwinch);
}

progress_ptr progress_create(const char *name, int64_t initial, int64_t total) {
  if (output_redirected) {
    if (!current_impl_locked) set_progress_implementation("dot");
    output_redirected = 0;
  }
  if (!current_impl) set_progress_implementation(nullptr);
  const progress_implementation *impl = current_impl;
  progress_ptr p = impl->create(name, initial, total);
  p->impl = impl;
  return p;
}

bool progress_interactive_p() { return current_impl && current_impl->interactive; }

void progress_deleter::operator()(progress_indicator *p) const {
  std::unique_ptr<progress_indicator> owned(p);  // the records' destructor is virtual
}

void progress_update(progress_indicator &p, int64_t howmuch, double dltime) {
  p.impl->update(p, howmuch, dltime);
  p.impl->draw(p);
}

void progress_finish(progress_ptr p, double dltime) { p->impl->finish(*p, dltime); }

std::string eta_to_human_short(int secs, bool condensed) {
  const char *space = condensed ? "" : " ";
  if (secs < 100) return aprintf("%ds", secs);
  if (secs < 100 * 60) return aprintf("%dm%s%ds", secs / 60, space, secs % 60);
  if (secs < 48 * 3600) return aprintf("%dh%s%dm", secs / 3600, space, (secs / 60) % 60);
  if (secs < 100 * 86400) return aprintf("%dd%s%dh", secs / 86400, space, (secs / 3600) % 24);
  return aprintf("%dd", secs / 86400);
}

// ---------------------------------------------------------------------------------------------
// Transfer rates

double calc_rate(int64_t bytes, double seconds, int *units) {
  assert(seconds >= 0);
  assert(bytes >= 0);
  double base = opt.reportspeed ? 1000.0 : 1024.0;
  if (seconds == 0) seconds = ptimer_resolution() / 2.0;
  double rate = convert_to_bits(bytes) / seconds;
  int unit = 0;
  while (unit < 3 && rate >= base) {
    rate /= base;
    unit++;
  }
  *units = unit;
  return rate;
}

std::string retr_rate(int64_t bytes, double seconds) {
  static const char *const byte_units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  static const char *const bit_units[] = {"b/s", "Kb/s", "Mb/s", "Gb/s"};
  int units;
  double rate = calc_rate(bytes, seconds, &units);
  return aprintf("%.*f %s", rate_decimals(rate), rate,
                 (opt.reportspeed ? bit_units : byte_units)[units]);
}
