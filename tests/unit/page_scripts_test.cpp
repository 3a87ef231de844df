// The application's page scripts, compiled in from files: the dashboard and the splash page
// see exactly these texts, so a stray line feed or reformatting in a file fails here.
#include "app/scripts.hpp"
#include "app/windows.hpp"
#include "shell/scripts.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace tarvex::app {
namespace {

TEST(PageScripts, AreTheExactTexts) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {scripts::page_script,
         "window.__TARVEX_DESKTOP__=true;window.__TARVEX_WS_SECRET__='{}';window.__TARVEX_WS_URL__="
         "'ws://localhost:{}';"},
        {scripts::undo,
         "(function(){var e=new KeyboardEvent('keydown',{key:'z',code:'KeyZ',metaKey:true,bubbles:"
         "true,cancelable:true});(document.activeElement||document.body).dispatchEvent(e);if(!e."
         "defaultPrevented)window.dispatchEvent(e);})();"},
        {scripts::redo,
         "(function(){var e=new KeyboardEvent('keydown',{key:'z',code:'KeyZ',metaKey:true,shiftKey:"
         "true,bubbles:true,cancelable:true});(document.activeElement||document.body)."
         "dispatchEvent("
         "e);if(!e.defaultPrevented)window.dispatchEvent(e);})();"},
        {scripts::load_error, R"JS(
                        (function() {
                            var el = document.getElementById('load-error');
                            if (el) el.style.display = 'block';
                        })();
                    )JS"},
    };
    for (const auto& [script, text] : cases)
        EXPECT_EQ(script, text);
    EXPECT_EQ(scripts::load_error.size(), 229u);
}

TEST(PageScripts, FillTheSecretAndThePortIntoTheTemplate) {
    EXPECT_EQ(format_page_script("9f2c41d0", 51050),
              "window.__TARVEX_DESKTOP__=true;window.__TARVEX_WS_SECRET__='9f2c41d0';"
              "window.__TARVEX_WS_URL__='ws://localhost:51050';");
    // The port goes into the second place even when the secret holds the placeholder itself.
    EXPECT_EQ(format_page_script("{}", 1),
              "window.__TARVEX_DESKTOP__=true;window.__TARVEX_WS_SECRET__='{}';"
              "window.__TARVEX_WS_URL__='ws://localhost:1';");
}

TEST(PageScripts, EndInAZeroSoTheyServeAsCStrings) {
    for (std::string_view script : {scripts::undo, scripts::load_error, shell::scripts::relay,
                                    shell::scripts::page_api, shell::scripts::menu}) {
        EXPECT_EQ(std::strlen(script.data()), script.size());
    }
}

} // namespace
} // namespace tarvex::app
