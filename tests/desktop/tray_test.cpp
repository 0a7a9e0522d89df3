// The tray item in-process, seen by a stand-in tray host on a bus of its own.
#include <gtest/gtest.h>

#include "desktop/support/desktop_process.hpp"
#include "desktop/support/gtk_support.hpp"
#include "shell/gtk/app_context.hpp"
#include "shell/gtk/tray.hpp"

namespace quillmarsh::desktop {
namespace {

using namespace std::chrono_literals;

// Takes over the value's reference and gives its text without type annotations. A failed call's
// null becomes empty text, so it shows as a failed comparison and not as a crash.
std::string printed(GVariant* value) {
  if (!value) return "";
  char* text = g_variant_print(value, FALSE);
  std::string result = text;
  g_free(text);
  g_variant_unref(value);
  return result;
}

// The item reaches the session bus of the environment; each case gets a bus of its own first.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), TRUE);
    // The host must be on the bus before the tray is created, because the item registers with it.
    // The wait at the end of the set-up makes items().front() valid in the tests.
    host_ = std::make_unique<test::FakeTrayHost>(bus_.connection());
    auto built = build_application_context();
    ASSERT_TRUE(built) << built.error();
    context_ = std::move(*built);
    auto tray = TrayIcon::create(context_.icon, TrayHandlers{.open = [this] { ++opened_; }, .quit = [this] { ++quit_; }});
    ASSERT_TRUE(tray) << tray.error();
    tray_ = std::move(*tray);
    ASSERT_TRUE(test::spin_until([&] { return !host_->items().empty(); }, 60s));
  }

  // Declared first and so destroyed last: the host keeps a bare pointer to this bus's connection.
  test::PrivateBus bus_;
  std::unique_ptr<test::FakeTrayHost> host_;
  ApplicationContext context_;
  std::unique_ptr<TrayIcon> tray_;
  int opened_ = 0;
  int quit_ = 0;
};

TEST_F(TrayTest, WithoutAnIconStartUpFails) {
  auto tray = TrayIcon::create(nullptr, {});
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error(), "The Quillmarsh application icon is unavailable.");
}

TEST_F(TrayTest, PrimaryClickOpensAndOnlyTheMenuQuits) {
  EXPECT_EQ(host_->items().front(), tray_->bus_name());
  // The host keeps the menu for the secondary button: the item is not a menu.
  EXPECT_EQ(printed(host_->item_property("ItemIsMenu")), "false");
  host_->call_item("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 5, 5));
  EXPECT_EQ(opened_, 1);
  for (const char* other : {"SecondaryActivate", "ContextMenu"}) {
    host_->call_item("/StatusNotifierItem", "org.kde.StatusNotifierItem", other, g_variant_new("(ii)", 5, 5));
  }
  // Neither of the two other calls may count as an opening or as a quit, so both counters stand
  // where Activate left them.
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(quit_, 0);
  host_->call_item("/MenuBar", "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", 1, "hovered", g_variant_new_int32(0), 0u));
  EXPECT_EQ(opened_, 1) << "only a click chooses a menu item";
  host_->call_item("/MenuBar", "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u));
  host_->call_item("/MenuBar", "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u));
  // One opening came from Activate and one from the click on item 1; the click on item 2 raised
  // only the quit counter.
  EXPECT_EQ(opened_, 2);
  EXPECT_EQ(quit_, 1);
}

TEST_F(TrayTest, SendingStateSwitchesTooltipAndIcon) {
  // The icon's printed bytes are kept as the reference, so the test needs no fixed picture:
  // sending must differ from them and idle must match them again.
  auto idle_icon = printed(host_->item_property("IconPixmap"));
  // The closing quote matters: the sending title also begins with the program's name, and without
  // the quote both states would match.
  EXPECT_NE(printed(host_->item_property("ToolTip")).find("'Quillmarsh'"), std::string::npos);
  tray_->set_sending(true);
  test::spin_for(100ms);
  EXPECT_NE(printed(host_->item_property("ToolTip")).find("'Quillmarsh \u00b7 Sending campaign'"), std::string::npos);
  EXPECT_NE(printed(host_->item_property("IconPixmap")), idle_icon);
  tray_->set_sending(false);
  test::spin_for(100ms);
  EXPECT_NE(printed(host_->item_property("ToolTip")).find("'Quillmarsh'"), std::string::npos);
  EXPECT_EQ(printed(host_->item_property("IconPixmap")), idle_icon);
}

}  // namespace
}  // namespace quillmarsh::desktop
