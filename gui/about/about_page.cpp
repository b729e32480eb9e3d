/*
 * Builds a centred column of logo, product name and address lines, and fills in the logo later.
 * build() leaves the logo label empty between two spacers of no height; load_page_assets() then
 * puts in the scaled image, or a short text if the file does not load, and resizes the spacers to
 * suit. The first attempt at loading is the only one, whether it succeeds or not.
 */
#include "gui/about/about_page.hpp"

#include <QPixmap>
#include <QVBoxLayout>

#include "gui/shell/asset_path.hpp"
#include "gui/shell/plain_label.hpp"
#include "gui/shell/style.hpp"

namespace zyl::gui {

namespace {

const char* MAKER_LINES[] = {
    "HVK Hochfrequenztechnik, 2026",
    "Am Messfeld 4, 00000 Musterstadt",
    "Tel. +00 000 000 000 0, Fax +00 000 000 000 9",
    "info@hvk.example",
};

QLabel* text_label(QWidget* parent, const QString& text, const QFont& font) {
  auto* label = new PlainLabel(text, parent);
  label->setFont(font);
  label->setAlignment(Qt::AlignCenter);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, QColor(TEXT_COLOR));
  label->setPalette(pal);
  return label;
}

}  // namespace

void AboutPage::build(QFrame* page) {
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(20, 3, 20, 3);
  outer->setSpacing(0);
  outer->addStretch(1);

  // The logo's place; the image is loaded when the page is first shown or
  // after the window's first frame (load_page_assets).
  above_logo_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
  below_logo_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
  logo_label = text_label(page, "", helvetica(24, true));
  logo_label->setObjectName("about_logo");
  outer->addSpacerItem(above_logo_);
  outer->addWidget(logo_label);
  outer->addSpacerItem(below_logo_);
  // The size is passed along with the data, so the name needs no terminating null.
  auto* product = text_label(page, QString::fromUtf8(DISPLAY_PRODUCT_NAME.data(), DISPLAY_PRODUCT_NAME.size()),
                             helvetica(20, true));
  product->setObjectName("about_product");
  outer->addWidget(product);
  for (const char* line : MAKER_LINES) {
    outer->addSpacing(1);
    outer->addWidget(text_label(page, line, helvetica(13)));
  }
  // Equal stretch above and below keeps the block centred at whatever height the page has.
  outer->addStretch(1);
}

void AboutPage::page_shown(Page page) {
  if (page == Page::about) load_page_assets();
}

void AboutPage::load_page_assets() {
  // A call before build() finds no label and returns without setting logo_tried_, so the one
  // attempt is still open for a later call.
  if (logo_tried_ || !logo_label) return;
  logo_tried_ = true;
  QPixmap logo(QString::fromStdString(asset_path("hvk_logo.png")));
  if (!logo.isNull()) {
    // A quarter of its size: every fourth pixel each way.
    logo_loaded = true;
    logo_label->setPixmap(logo.scaled(logo.size() / 4, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    below_logo_->changeSize(0, 4 + 12, QSizePolicy::Minimum, QSizePolicy::Fixed);
  } else {
    logo_label->setText("HVK");
    above_logo_->changeSize(0, 12, QSizePolicy::Minimum, QSizePolicy::Fixed);
    below_logo_->changeSize(0, 8 + 12, QSizePolicy::Minimum, QSizePolicy::Fixed);
  }
  // changeSize() does not tell the layout. Without this call the cached geometry could keep the
  // spacers at their old height of zero.
  if (auto* layout = logo_label->parentWidget()->layout()) layout->invalidate();
}

}  // namespace zyl::gui
