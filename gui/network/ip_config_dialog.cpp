/*
 * Two modal dialogs for the Ethernet settings: a form with a mode, an address, a mask and a
 * gateway, and a keypad that edits one of those three texts. The form reads and changes the
 * settings through NetworkArea::run_helper(), whose outcome arrives later on the event loop; busy_
 * blocks changes while an apply is under way. The keypad works on its own copy of the text and
 * hands it back through a callback, so a cancelled edit leaves the form as it was. Both push a key
 * handler when they open and remove it when they close, and closed_ makes a second close do
 * nothing. Callbacks that may outlive a dialog hold a QPointer and test it first.
 */
#include "gui/network/ip_config_dialog.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <utility>

#include "gui/dialogs/dialogs.hpp"
#include "gui/dialogs/grid_highlight.hpp"
#include "gui/network/network_area.hpp"
#include "gui/shell/plain_label.hpp"
#include "gui/shell/style.hpp"
#include "gui/shell/window_context.hpp"

namespace zyl::gui {

namespace {

// The cast is needed because std::isdigit is undefined for a negative char, which a byte outside
// ASCII can be. A character of several UTF-8 bytes fails the size test.
bool is_digit_key(const std::string& key) {
  return key.size() == 1 && std::isdigit(static_cast<unsigned char>(key[0]));
}

// Digits and the point type themselves on the IPv4 keypad.
bool types_itself(PanelKey key) { return digit_of(key) || key == PanelKey::point; }

// The parent owns the label, so callers may keep the plain pointer for as long as the dialog
// lives.
QLabel* label(QWidget* parent, const QString& text, int size, bool bold) {
  auto* l = new PlainLabel(text, parent);
  l->setFont(helvetica(size, bold));
  return l;
}

// Lowers the whole word before raising its first letter, so "UP" and "up" both give "Up"; an empty
// word stays empty.
std::string capitalised(std::string word) {
  for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

std::string or_text(const std::string& value, const std::string& fallback) { return value.empty() ? fallback : value; }

}  // namespace

// --- IPv4 keypad -------------------------------------------------------------------

const std::vector<std::string>& Ipv4Keypad::button_labels() {
  // A label's position here is also its button's index in buttons_, in the grid cells and in
  // activate(). With four to a row, OK is index 14 and lands in row 3, column 2, where its double
  // width fills the row.
  static const std::vector<std::string> labels = {"7", "8", "9", IPV4_BACKSPACE, "4", "5",      "6", "Clear",
                                                  "1", "2", "3", ".",            "0", "Cancel", "OK"};
  return labels;
}

Ipv4Keypad::Ipv4Keypad(WindowContext& window, QWidget* over, const QString& title, const std::string& text,
                       std::function<void(std::optional<std::string>)> on_close)
    : QDialog(over), window_(window), edit_{text, static_cast<int>(text.size())}, on_close_(std::move(on_close)) {
  // The cursor starts behind the last character of the text passed in, so the first key typed
  // appends to it.
  setup_modal_dialog(*this, window, "ipv4_keypad", title, QSize(500, 440), QPoint(150, 20));
  setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label(this, title, 13, true));
  entry_ = new QLineEdit(this);
  entry_->setObjectName("ipv4_entry");
  entry_->setAlignment(Qt::AlignCenter);
  entry_->setFont(helvetica(24, true));
  // The filter sees a key before the line edit does, so take_typed_key() decides what changes the
  // text and the entry merely shows it.
  entry_->installEventFilter(this);
  layout->addWidget(entry_);
  auto* grid = new QGridLayout();
  grid->setSpacing(3);
  const auto& labels = button_labels();
  std::vector<GridCell> cells;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string& key = labels[i];
    ButtonSpec look;
    look.font_size = 14;
    look.allow_during_active_sweep = true;
    look.bg = APP_BG;
    if (key == "Cancel") {
      look.bg = CANCEL_BUTTON_BG;
      look.fg = "white";
    } else if (key == "OK") {
      look.bg = ON_COLOR;
      look.fg = "white";
    }
    // The label itself is passed to press(), so renaming a button also changes what it does.
    auto* b = window.button(this, QString::fromStdString(key), [this, key] { press(key); }, look);
    b->setObjectName(QString::fromStdString("ipv4_key_" + key));
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    int row = static_cast<int>(i) / 4, column = static_cast<int>(i) % 4;
    grid->addWidget(b, row, column, 1, key == "OK" ? 2 : 1);
    buttons_.push_back(b);
    // Added in step with buttons_, so that an index from nav_ names the same button in both.
    cells.push_back({row, column});
  }
  nav_.set_cells(std::move(cells));
  layout->addLayout(grid, 1);
  // A computer keyboard types wherever its focus is; a click in the entry
  // moves the keypad's cursor.
  for (auto* b : buttons_) b->installEventFilter(this);
  QObject::connect(entry_, &QLineEdit::cursorPositionChanged, this, [this](int, int position) {
    // Without the test, the cursor moves made by draw() would come back here and overwrite the
    // position it is about to restore.
    if (!drawing_) edit_.cursor = std::clamp(position, 0, static_cast<int>(edit_.text.size()));
  });
  // The handler and the redraw callback go through this pointer, so a call after the keypad has
  // been deleted answers false or does nothing.
  QPointer<Ipv4Keypad> self(this);
  handler_ = window.dialogs().push_key_handler(
      this, [self](PanelKey key) { return self ? self->handle_physical_key(key) : false; },
      [self] {
        if (self && !self->closed_) self->draw();
      });
  draw();
}

// Finds the button by its position in button_labels(); an unknown label gives nullptr.
FlatButton* Ipv4Keypad::button(const std::string& label) const {
  const auto& labels = button_labels();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == label) return buttons_[i];
  }
  return nullptr;
}

// A key that does not fit leaves edit_ unchanged. The redraw follows in either case, so the entry
// shows what edit_ holds.
void Ipv4Keypad::type_key(const std::string& key) {
  type_ipv4_key(edit_, key);
  draw();
}

// Digits, the point, Clear and the backspace label go on as they are, because type_ipv4_key()
// tells them apart by the same strings.
void Ipv4Keypad::press(const std::string& label) {
  if (label == "OK") {
    ok();
  } else if (label == "Cancel") {
    cancel();
  } else {
    type_key(label);
  }
}

void Ipv4Keypad::ok() {
  std::string text = edit_.text;
  auto begin = text.find_first_not_of(" \t");
  auto end = text.find_last_not_of(" \t");
  finish(begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1));
}

void Ipv4Keypad::cancel() { finish(std::nullopt); }

// OK and Cancel both end here, and the first call wins, so the callback runs at most once. It is
// put on a zero timer to run after the key or click that closed the keypad has been dealt with.
void Ipv4Keypad::finish(std::optional<std::string> result) {
  if (closed_) return;
  closed_ = true;
  window_.dialogs().remove_key_handler(std::exchange(handler_, 0));
  // Moved into a local because the timer's function must not touch the keypad, which may be
  // deleted by then.
  auto on_close = std::move(on_close_);
  hide();
  deleteLater();
  if (on_close) {
    // The timer is tied to the parent instead of the keypad: Qt drops the call when its context
    // object is destroyed, and the keypad is already on its way out.
    QObject* context = parent() ? parent() : window_.top_level();
    QTimer::singleShot(0, context, [on_close, result] { on_close(result); });
  }
}

// The index is a position in button_labels(). With no button highlighted, Enter counts as OK.
void Ipv4Keypad::activate(std::optional<int> button) {
  if (button) {
    press(button_labels()[static_cast<std::size_t>(*button)]);
  } else {
    ok();
  }
}

// Positions run from 0, before the first character, to the text's size, behind the last one: "10."
// has the four positions 0 to 3. A step past either end stays where it is.
void Ipv4Keypad::move_cursor(int delta) {
  edit_.cursor = std::clamp(edit_.cursor + delta, 0, static_cast<int>(edit_.text.size()));
  draw();
}

// Back deletes a character here, while in the form it closes the dialog; on the keypad Esc is the
// key that cancels. Enter goes through nav_ to activate(), so it presses the highlighted button.
bool Ipv4Keypad::handle_physical_key(PanelKey key) {
  if (closed_) return false;
  if (types_itself(key)) {
    type_key(std::string(to_text(key)));
  } else if (key == PanelKey::back) {
    type_key(IPV4_BACKSPACE);
  } else if (key == PanelKey::esc) {
    cancel();
  } else if (key == PanelKey::enter) {
    nav_.activate();
  } else {
    nav_.handle_key(key);
  }
  // Every key stays here while the keypad is open.
  return true;
}

// Enter on a computer keyboard is OK whichever button is highlighted, unlike Enter on the front
// panel. Delete acts as Backspace and removes the character before the cursor.
bool Ipv4Keypad::take_typed_key(QKeyEvent* key) {
  switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: ok(); return true;
    case Qt::Key_Escape: cancel(); return true;
    case Qt::Key_Delete:
    case Qt::Key_Backspace: type_key(IPV4_BACKSPACE); return true;
    case Qt::Key_Left:
    case Qt::Key_Right: move_cursor(key->key() == Qt::Key_Left ? -1 : 1); return true;
    default: break;
  }
  // Keys without text, such as Shift, and control characters, such as Tab, are reported as not
  // taken and go on to Qt. A letter or a space is taken but types nothing, so a space does not
  // press a focused button either.
  std::string typed = key->text().toStdString();
  if (typed.size() == 1 && (is_digit_key(typed) || typed == ".")) {
    type_key(typed);
    return true;
  }
  // Any other character would write past the keypad into its entry.
  return !typed.empty() && std::isprint(static_cast<unsigned char>(typed[0]));
}

// Installed on the entry and on the buttons, so typing works whichever of them has the keyboard
// focus. Returning true stops the key before the widget gets it.
bool Ipv4Keypad::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && !closed_ && (watched == entry_ || watched->parent() == this)) {
    if (take_typed_key(static_cast<QKeyEvent*>(event))) return true;
  }
  return QDialog::eventFilter(watched, event);
}

// Covers keys that reach the dialog itself. They are offered to the keypad before QDialog, which
// would otherwise give Enter its own meaning, a click on the default button.
void Ipv4Keypad::keyPressEvent(QKeyEvent* event) {
  if (!closed_ && take_typed_key(event)) return;
  QDialog::keyPressEvent(event);
}

// edit_ holds the text and the cursor, and the entry is rewritten from it. The text must be set
// before the cursor, because setText() moves the cursor to the end.
void Ipv4Keypad::draw() {
  drawing_ = true;
  entry_->setText(QString::fromStdString(edit_.text));
  entry_->setCursorPosition(edit_.cursor);
  drawing_ = false;
  draw_button_rings(buttons_, nav_.highlighted());
}

void Ipv4Keypad::draw_highlight() {
  if (!closed_) draw();
}

// --- the dialog -------------------------------------------------------------------

IpConfigDialog::IpConfigDialog(WindowContext& window, NetworkArea& area, bool from_front_panel)
    : QDialog(window.top_level()), window_(window), area_(area), from_front_panel_(from_front_panel) {
  // The constructor just builds the widgets. The key handler, the focus and the first reading wait
  // for open_and_load().
  setup_modal_dialog(*this, window, "ip_config_dialog", "IP Configuration", QSize(760, 430), QPoint(20, 25));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 8, 14, 10);
  layout->addWidget(label(this, "Ethernet IP Configuration", 14, true));
  summary_ = label(this, "Reading Ethernet configuration...", 9, true);
  summary_->setObjectName("ip_config_summary");
  layout->addWidget(summary_);
  details_ = label(this, "", 8, false);
  details_->setObjectName("ip_config_details");
  layout->addWidget(details_);
  set_details("", DISABLED_TEXT_COLOR);

  ButtonSpec mode_look;
  mode_look.font_size = 11;
  mode_look.allow_during_active_sweep = true;
  auto* modes = new QHBoxLayout();
  // These two mode strings are compared as text in draw(), apply() and open_field(), so they must
  // stay the same in all of them.
  dynamic_ = window.button(this, "Dynamic (DHCP)", [this] { set_mode("dynamic"); }, mode_look);
  static_ = window.button(this, "Static", [this] { set_mode("static"); }, mode_look);
  dynamic_->setObjectName("ip_mode_dynamic");
  static_->setObjectName("ip_mode_static");
  for (auto* b : {dynamic_, static_}) {
    b->setFixedHeight(50);
    modes->addWidget(b, 1);
  }
  layout->addLayout(modes);

  auto* form = new QGridLayout();
  // The index i names the same field in FIELD_CAPTIONS, fields_ and field_buttons_: 0 is the
  // address, 1 the mask, 2 the gateway. In focus_buttons() that field sits at i + 2.
  for (int i = 0; i < 3; ++i) {
    auto* caption = label(this, FIELD_CAPTIONS[static_cast<std::size_t>(i)], 9, true);
    caption->setAlignment(Qt::AlignCenter);
    form->addWidget(caption, 0, i);
    ButtonSpec field_look;
    field_look.bg = "white";
    field_look.font_size = 10;
    field_look.allow_during_active_sweep = true;
    auto* b = window.button(this, "", [this, i] { open_field(i); }, field_look);
    b->setObjectName(QString("ip_field_%1").arg(i));
    b->setMinimumHeight(40);
    form->addWidget(b, 1, i);
    form->setColumnStretch(i, 1);
    field_buttons_[static_cast<std::size_t>(i)] = b;
  }
  layout->addLayout(form);
  auto* note = label(this, "Required: IP Address and Subnet Mask. Gateway is optional for local-only control.", 9,
                     false);
  note->setWordWrap(true);
  note->setMaximumWidth(500);
  QPalette pal = note->palette();
  pal.setColor(QPalette::WindowText, QColor(DISABLED_TEXT_COLOR));
  note->setPalette(pal);
  layout->addWidget(note);
  layout->addStretch(1);

  auto* actions = new QHBoxLayout();
  ButtonSpec cancel_look;
  cancel_look.bg = CANCEL_BUTTON_BG;
  cancel_look.fg = "white";
  cancel_look.font_size = 11;
  cancel_look.allow_during_active_sweep = true;
  cancel_ = window.button(this, "Cancel", [this] { close_dialog(); }, cancel_look);
  ButtonSpec apply_look = cancel_look;
  apply_look.bg = ON_COLOR;
  apply_ = window.button(this, "Apply", [this] { apply(); }, apply_look);
  cancel_->setObjectName("ip_config_cancel");
  apply_->setObjectName("ip_config_apply");
  for (auto* b : {cancel_, apply_}) {
    b->setFixedHeight(55);
    actions->addWidget(b, 1);
  }
  layout->addLayout(actions);
}

// An open keypad goes first, while this dialog's members still exist. As a child it would
// otherwise be deleted later, by the base class destructor.
IpConfigDialog::~IpConfigDialog() {
  if (keypad_) delete keypad_.data();
}

void IpConfigDialog::open_and_load() {
  QPointer<IpConfigDialog> self(this);
  handler_ = window_.dialogs().push_key_handler(
      this, [self](PanelKey key) { return self ? self->handle_physical_key(key) : false; },
      [self] {
        // A message or the keypad over it closed: the keys and the focus are its own again.
        if (!self || self->closed_) return;
        self->raise();
        self->activateWindow();
        self->draw();
      });
  draw();
  // Opened from the front panel, the form frames its first usable button straight away, so the
  // next Enter has a target.
  if (from_front_panel_) {
    move_focus(+1);
  } else {
    window_.panel_focus().clear();
  }
  show();
  raise();
  activateWindow();
  load_status();
}

void IpConfigDialog::set_details(const QString& text, const char* color) {
  details_->setText(text);
  details_color_ = color;
  QPalette pal = details_->palette();
  pal.setColor(QPalette::WindowText, QColor(color));
  details_->setPalette(pal);
}

// Returns before the reply is there. When the helper fails, the mode and the fields keep their
// values and the error text takes the details line; a reply for a closed form is dropped.
void IpConfigDialog::load_status() {
  set_details("Reading Ethernet configuration...", DISABLED_TEXT_COLOR);
  QPointer<IpConfigDialog> self(this);
  area_.run_helper({"status"}, [self](std::optional<NetworkStatus> status, std::string error) {
    if (!self || self->closed_) return;
    if (!status) {
      self->summary_->setText("Ethernet configuration unavailable");
      self->set_details(QString::fromStdString(error), OFF_COLOR);
      return;
    }
    self->show_status(*status, false);
  });
}

// Takes over what the helper reports, both for load_status() and after a successful apply().
void IpConfigDialog::show_status(const NetworkStatus& status, bool keep_details) {
  std::string mode = status.mode;
  for (auto& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Anything but "static", in whatever case, counts as dynamic, an empty mode included.
  mode_ = mode == "static" ? "static" : "dynamic";
  // A dynamic status fills the address only while the field is empty, so an address already typed
  // survives a reload. A static one replaces it, with the current address standing in when none is
  // configured.
  if (fields_[0].empty() || mode_ == "static") fields_[0] = or_text(status.configured_ip, status.current_ip);
  // An empty mask leaves the field's own text, whereas an empty gateway does clear its field.
  if (!status.subnet_mask.empty()) fields_[1] = status.subnet_mask;
  fields_[2] = status.gateway;
  summary_->setText(QString::fromStdString("Current: " + or_text(status.current_ip, "Not assigned") +
                                           "    Mask: " + or_text(status.subnet_mask, "--") + "    " +
                                           (mode_ == "static" ? "Static" : "Dynamic")));
  // apply() passes true because it writes its own message to this line next.
  if (!keep_details) {
    set_details(QString::fromStdString("eth0 " + capitalised(or_text(status.link, "unknown")) + "    MAC " +
                                       or_text(status.mac_address, "--") + "    Profile " +
                                       or_text(status.profile, "--")),
                DISABLED_TEXT_COLOR);
  }
  draw();
  // Brings the output bar up to date without waiting for the next poll, in the same "IP: " form
  // that the poll uses.
  area_.lan_ip_text.set(status.current_ip.empty() ? std::string() : "IP: " + status.current_ip);
}

// Changes the form alone; nothing is sent to the helper until apply(). While a request is running
// the mode stays as it was sent.
void IpConfigDialog::set_mode(const std::string& mode) {
  if (busy_) return;
  mode_ = mode;
  draw();
}

// Works out the whole display from mode_, fields_, busy_ and focus_, so a change to one of them
// needs a draw() afterwards. The fields can be pressed in static mode while no request is running.
void IpConfigDialog::draw() {
  for (auto [button, selected] : {std::pair{dynamic_, mode_ == "dynamic"}, std::pair{static_, mode_ == "static"}}) {
    button->set_background(selected ? SELECTED_BG : CONTROL_BG);
    button->set_sunken(selected);
  }
  bool editable = mode_ == "static" && !busy_;
  for (int i = 0; i < 3; ++i) {
    auto* b = field_buttons_[static_cast<std::size_t>(i)];
    b->setText(QString::fromStdString(fields_[static_cast<std::size_t>(i)]));
    b->setEnabled(editable);
  }
  apply_->setEnabled(!busy_);
  // The focus frame follows the focused button while it can take it.
  auto buttons = focus_buttons();
  QWidget* target = focus_ && *focus_ < static_cast<int>(buttons.size()) ? buttons[static_cast<std::size_t>(*focus_)]
                                                                         : nullptr;
  // Without a focus of its own the form leaves the window's frame alone, as when it was opened by
  // touch and no key has been used yet.
  if (target || focus_) window_.panel_focus().frame(target);
}

// The positions matter to the callers: handle_physical_key() takes 2 to 4 as the three fields.
std::vector<FlatButton*> IpConfigDialog::focus_buttons() const {
  return {dynamic_, static_, field_buttons_[0], field_buttons_[1], field_buttons_[2], cancel_, apply_};
}

void IpConfigDialog::focus_on(std::optional<int> index) {
  focus_ = index;
  draw();
}

// Steps over disabled buttons. In dynamic mode usable is {0, 1, 5, 6}, so +1 from Static (1) goes
// to Cancel (5). With no focus, or one on a button that has since been disabled, it starts from
// the first or the last usable button, depending on the direction.
void IpConfigDialog::move_focus(int delta) {
  auto buttons = focus_buttons();
  std::vector<int> usable;
  for (int i = 0; i < static_cast<int>(buttons.size()); ++i) {
    if (buttons[static_cast<std::size_t>(i)]->isEnabled()) usable.push_back(i);
  }
  if (usable.empty()) return;
  auto at = focus_ ? std::find(usable.begin(), usable.end(), *focus_) : usable.end();
  if (at == usable.end()) {
    focus_on(delta > 0 ? usable.front() : usable.back());
    return;
  }
  int n = static_cast<int>(usable.size());
  int pos = static_cast<int>(at - usable.begin());
  // Adding n before the second remainder wraps a step back past the start, because % keeps the
  // sign in C++: position 0, delta -1 and n 4 give (-1 + 4) % 4 = 3.
  focus_on(usable[static_cast<std::size_t>(((pos + delta) % n + n) % n)]);
}

// A static form that fails the check returns before busy_ is set, so it stays editable and no
// request goes out.
void IpConfigDialog::apply() {
  if (busy_) return;
  std::vector<std::string> request;
  if (mode_ == "dynamic") {
    request = {"set-dynamic"};
  } else {
    try {
      StaticIpForm form = validated_static_ip_form(fields_[0], fields_[1], fields_[2]);
      // The checked text goes back into the fields, so a mask entered as 24 is shown as
      // 255.255.255.0.
      fields_ = {form.address, form.netmask, form.gateway};
      request = set_static_request(form);
    } catch (const std::exception& e) {
      set_details(e.what(), OFF_COLOR);
      return;
    }
  }
  busy_ = true;
  set_details("Applying Ethernet configuration...", DISABLED_TEXT_COLOR);
  draw();
  // Keeps the mode that was sent for the message below, since show_status() sets mode_ from the
  // helper's reply.
  std::string mode = mode_;
  QPointer<IpConfigDialog> self(this);
  area_.run_helper(request, [self, mode](std::optional<NetworkStatus> status, std::string error) {
    if (!self || self->closed_) return;
    // Must be cleared before show_status() or draw() runs, as draw() enables the fields and Apply
    // from it.
    self->busy_ = false;
    self->apply_->set_text_colors("white", "white", DISABLED_TEXT_COLOR);
    if (!status) {
      self->set_details(QString::fromStdString(error), OFF_COLOR);
      self->draw();
      return;
    }
    std::string message = mode == "static" ? "Static Ethernet configuration saved."
                                           : "Dynamic addressing enabled; waiting for DHCP.";
    self->show_status(*status, true);
    self->set_details(QString::fromStdString(message), ON_COLOR);
    self->window_.set_status(message);
    // An address from DHCP may not be there yet when the helper replies, so the state is read
    // again 1.8 s later. That reading also replaces the message on the details line.
    QTimer::singleShot(RELOAD_AFTER_APPLY_MS, self.data(), [self] {
      if (self && !self->closed_) self->load_status();
    });
  });
}

void IpConfigDialog::open_field(int field) {
  if (mode_ != "static" || busy_) return;
  // An older keypad closes as cancelled, so its text is not written into the form.
  if (keypad_) keypad_->cancel();
  QPointer<IpConfigDialog> self(this);
  auto* pad = new Ipv4Keypad(window_, this, FIELD_CAPTIONS[static_cast<std::size_t>(field)],
                             fields_[static_cast<std::size_t>(field)],
                             [self, field](std::optional<std::string> result) {
                               if (!self || self->closed_) return;
                               // No result means Cancel and keeps the field; an empty string means
                               // OK on an emptied entry and clears it.
                               if (result) self->fields_[static_cast<std::size_t>(field)] = *result;
                               self->draw();
                             });
  // The keypad deletes itself after closing, and the QPointer then turns null without help from
  // here.
  keypad_ = pad;
  pad->show();
  pad->raise();
  pad->activateWindow();
}

bool IpConfigDialog::handle_physical_key(PanelKey key) {
  if (closed_) return false;
  switch (key) {
    case PanelKey::down:
    case PanelKey::right:
    case PanelKey::knob_cw: move_focus(+1); break;
    case PanelKey::up:
    case PanelKey::left:
    case PanelKey::knob_ccw: move_focus(-1); break;
    case PanelKey::enter:
    case PanelKey::knob_push: {
      auto buttons = focus_buttons();
      // Without a focus, Enter just frames the first usable button and presses nothing. The test
      // for an empty focus_ must come first, because the second half reads its value.
      if (!focus_ || !buttons[static_cast<std::size_t>(*focus_)]->isEnabled()) {
        if (!focus_) move_focus(+1);
      } else {
        buttons[static_cast<std::size_t>(*focus_)]->click();
      }
      break;
    }
    case PanelKey::esc:
    case PanelKey::back: close_dialog(); break;
    default:
      // Typing on a framed field opens its keypad: focus positions 2 to 4 are the fields 0 to 2.
      // The code below counts on click() having run open_field() by the time it returns, so that
      // keypad_ is the new pad.
      if (types_itself(key) && focus_ && *focus_ >= 2 && *focus_ <= 4 &&
          field_buttons_[static_cast<std::size_t>(*focus_ - 2)]->isEnabled()) {
        field_buttons_[static_cast<std::size_t>(*focus_ - 2)]->click();
        // The key that opened the keypad is typed into it.
        QPointer<Ipv4Keypad> pad = keypad_;
        QTimer::singleShot(0, this, [pad, key] {
          if (pad) pad->handle_physical_key(key);
        });
      }
      break;
  }
  // Every key stays here while the dialog is open.
  return true;
}

// The Cancel button, Esc, Back and reject() all come here. closed_ is set before the keypad is
// cancelled, so that the keypad's late callback finds the form closed and leaves it alone. A
// helper request still running is not stopped; its reply is dropped.
void IpConfigDialog::close_dialog() {
  if (closed_) return;
  closed_ = true;
  if (keypad_) keypad_->cancel();
  // Its own handler only: another dialog's may sit above it.
  window_.dialogs().remove_key_handler(std::exchange(handler_, 0));
  // The area must let go now, since deletion comes later: otherwise opening the configuration
  // again could raise this hidden dialog instead of building a new one.
  area_.forget_dialog(this);
  if (focus_) window_.panel_focus().frame(nullptr);
  hide();
  window_.panel_focus().restore_after_modal("IP Configuration", from_front_panel_);
  deleteLater();
}

}  // namespace zyl::gui
