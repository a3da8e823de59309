// Putting an X server's displays to sleep through its DPMS extension. A module
// of its own (libhalvanehost-x11-dpms) beside the X11 desktop's, so that only
// `sleep` loads the extension's client library.
#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "os/Messages.h"
#include "os/WindowServer.h"

namespace {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

bool carriedOut(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(connection, cookie);
    std::free(error);
    return error == nullptr && xcb_connection_has_error(connection) == 0;
}

halvane::os::DisplaySleep refused(const std::string& display, const std::string& chinese, const std::string& english) {
    return {false, halvane::os::localized("DISPLAY 指定的 X 显示“" + display + "”" + chinese,
                                          "the X display \"" + display + "\" named by DISPLAY " + english)};
}

}  // namespace

// Enables DPMS on the server (it stays enabled: disabling it turns the
// displays back on) and forces every display off, then reads the level back.
extern "C" __attribute__((visibility("default"))) void halvane_module_dpms_sleep(xcb_connection_t* connection,
                                                                                 const char* displayName,
                                                                                 halvane::os::DisplaySleep* result) {
    std::string display = displayName != nullptr ? displayName : "";
    const auto* extension = xcb_get_extension_data(connection, &xcb_dpms_id);
    if (extension == nullptr || !extension->present) {
        *result = refused(display, "没有 DPMS 扩展，无法让显示器休眠", "has no DPMS extension: its displays cannot be put to sleep");
        return;
    }
    Reply<xcb_dpms_capable_reply_t> capable(xcb_dpms_capable_reply(connection, xcb_dpms_capable(connection), nullptr));
    if (capable == nullptr || !capable->capable) {
        *result = refused(display, "不能省电（DPMS 不可用），无法让显示器休眠",
                          "cannot save power (DPMS is not capable): its displays cannot be put to sleep");
        return;
    }
    if (!carriedOut(connection, xcb_dpms_enable_checked(connection)) ||
        !carriedOut(connection, xcb_dpms_force_level_checked(connection, XCB_DPMS_DPMS_MODE_OFF))) {
        *result = refused(display, "拒绝了让显示器休眠的请求（DPMS）", "refused to put its displays to sleep (DPMS)");
        return;
    }
    Reply<xcb_dpms_info_reply_t> info(xcb_dpms_info_reply(connection, xcb_dpms_info(connection), nullptr));
    if (info == nullptr || !info->state || info->power_level != XCB_DPMS_DPMS_MODE_OFF) {
        *result = refused(display, "没有让显示器休眠（DPMS 仍报告亮着）",
                          "did not put its displays to sleep (DPMS still reports them on)");
        return;
    }
    *result = {true, {}};
}
