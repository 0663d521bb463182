// The record writer: a layout walked with values, records appended to a channel or a string.
#include <algorithm>
#include <string>

#include "runtime/layout_internal.h"

namespace runtime {

namespace {

using namespace layout_detail;

// One write statement: walks the layout with the values and appends the records to `out`.
class Writer {
 public:
  Writer(std::span<const Value> values, std::string& out) : values_(values), out_(out) {}

  void run(const Layout& layout) {
    if (!layout.error.empty()) return;
    if (layout.list_directed) {
      write_list_record(out_, values_);
      return;
    }
    layout_ = &layout;
    walk(layout);
    // A '$' reached anywhere leaves the last line open; the next write continues it.
    if (!dollar_) out_ += '\n';
  }

 private:
  // Blanks of pending X items appear only when something is written after them.
  void flush_skip() {
    out_.append(pending_, ' ');
    pending_ = 0;
  }

  void end_record() {
    out_ += '\n';
    pending_ = 0;
  }

  // The walk stops at the first data item (or ':') met with no value left, or at the end of
  // the layout when every value is written.
  void walk(const Layout& layout) { walk_layout(layout, *this); }

 public:
  // The walk's visitor (walk_layout). At the end of the layout, with values left and one
  // written since the start or the last reversion: a new record (unless a '$' keeps the line open),
  // and the walk reverts.
  Walk at_end() {
    if (next_ == values_.size() || !consumed_) return Walk::kStop;
    if (dollar_) {
      pending_ = 0;
    } else {
      end_record();
    }
    consumed_ = false;
    return Walk::kGoOn;
  }

  Walk item(const Item& it) {
    switch (it.op) {
      case Op::kSkip:
        pending_ += static_cast<std::size_t>(it.rep);
        return Walk::kGoOn;
      case Op::kLiteral:
        flush_skip();
        out_.append(layout_->pool, it.at, it.len);
        return Walk::kGoOn;
      case Op::kSlash:
        for (int r = 0; r < it.rep; ++r) end_record();
        return Walk::kGoOn;
      case Op::kDollar:
        dollar_ = true;
        return Walk::kGoOn;
      case Op::kColon:
        return next_ == values_.size() ? Walk::kStop : Walk::kGoOn;
      default:
        for (int r = 0; r < it.rep; ++r) {
          if (next_ == values_.size()) return Walk::kStop;
          flush_skip();
          put_value(out_, it, values_[next_++]);
          consumed_ = true;
        }
        return Walk::kGoOn;
    }
  }

 private:
  std::span<const Value> values_;
  std::string& out_;
  std::size_t next_ = 0;     // the next value to write
  std::size_t pending_ = 0;  // blanks of X items not yet written
  bool dollar_ = false;
  bool consumed_ = false;           // a value was written since the start or the last reversion
  const Layout* layout_ = nullptr;  // the layout being walked, for the texts of its literals
};

std::string& scratch() {
  static std::string buffer;
  return buffer;
}

}  // namespace

void write_layout(Channel& out, std::string_view layout, std::span<const Value> values) {
  std::string& bytes = scratch();
  bytes.clear();
  Writer(values, bytes).run(parsed(layout));
  if (!bytes.empty()) out.put(bytes);
}

void write_layout(int unit_number, std::string_view layout, std::span<const Value> values) {
  write_layout(unit(unit_number), layout, values);
}

std::string format_layout(std::string_view layout, std::span<const Value> values) {
  std::string bytes;
  Writer(values, bytes).run(parsed(layout));
  return bytes;
}

std::string format_text(std::string_view layout,
                        std::span<const Value> values,
                        std::size_t length) {
  std::string& bytes = scratch();
  bytes.clear();
  Writer(values, bytes).run(parsed(layout));
  const std::size_t end = std::min(bytes.find('\n'), bytes.size());
  std::string record(bytes, 0, std::min(end, length));
  record.resize(length, ' ');
  return record;
}

}  // namespace runtime
