/*
 * Runs the update in order: caption, download away from the window's thread, the verdict, a
 * message, then the detached script and the window's close. RefusalBox turns each failed verdict
 * into its message, and PlainBox builds the other boxes. The window's Closing state is checked
 * after the success box, so a close during that box wins over the restart.
 */
#include "notice/self_update.h"

#include <filesystem>
#include <thread>

namespace varnelo {
namespace {

// The box of a refused download: the one the user knows for a dead link, a clear reason otherwise.
MessageBoxRequest RefusalBox(const DownloadResult& download) {
    MessageBoxRequest box;
    box.caption = "更新失败"_cp936;
    box.icon = MessageIcon::Warning;
    switch (download.verdict) {
        // A dead link gets its text alone, with no caption and no icon.
        case DownloadVerdict::CannotOpen:
            box.text = "下载链接失效"_cp936;
            box.caption.clear();
            box.icon = MessageIcon::None;
            break;
        case DownloadVerdict::NotHttps:
            box.text = "更新地址不是安全的 https 地址。\r\n程序没有更新。"_cp936;
            break;
        case DownloadVerdict::HttpError:
            box.text = "更新包下载失败：服务器答复 "_cp936 + std::to_string(download.httpStatus) +
                       "。\r\n程序没有更新。"_cp936;
            break;
        case DownloadVerdict::Incomplete:
            box.text = "更新包没有下载完整。\r\n程序没有更新。"_cp936;
            break;
        case DownloadVerdict::Empty:
            box.text = "更新包是空的。\r\n程序没有更新。"_cp936;
            break;
        case DownloadVerdict::NotExecutable:
            box.text = "更新包不是本机可以运行的程序。\r\n程序没有更新。"_cp936;
            break;
        case DownloadVerdict::CannotWrite:
            box.text = "无法在程序目录写入更新包 temp_new.exe。\r\n程序没有更新。"_cp936;
            break;
        // These two are never passed in: RunSelfUpdate returns before RefusalBox for both, so the
        // text would be empty.
        case DownloadVerdict::Complete:
        case DownloadVerdict::Stopped:
            break;
    }
    return box;
}

MessageBoxRequest PlainBox(const Text& text, const Text& caption = {},
                           MessageIcon icon = MessageIcon::None) {
    MessageBoxRequest box;
    box.text = text;
    box.caption = caption;
    box.icon = icon;
    return box;
}

}  // namespace

bool RunSelfUpdate(const Text& updateAddress, UpdateWindow& window, MessageBoxes& boxes,
                   const SelfUpdateOptions& options) {
    window.SetCaption("正在更新..."_cp936);
    const SelfUpdateTarget& target = options.target;
    // With no path there is no directory to download into, so it stops before any request.
    if (target.programPath.empty()) {
        boxes.Show(PlainBox("找不到程序文件的位置。\r\n程序没有更新。"_cp936, "更新失败"_cp936,
                            MessageIcon::Warning));
        return false;
    }
    std::string download =
        (std::filesystem::path(target.programPath).parent_path() / "temp_new.exe").string();
    DownloadResult result;
    window.WaitFor([&](std::stop_token stop) {
        // WaitFor hands over the stop token that the closing window triggers; the download then
        // ends with Stopped.
        result = DownloadToFile(updateAddress, download, stop, options.authorityFile);
    });
    // Stopped is silent: the window is already closing, and DownloadToFile removes its file unless
    // the verdict is Complete.
    if (result.verdict == DownloadVerdict::Stopped) return false;
    if (result.verdict != DownloadVerdict::Complete) {
        boxes.Show(RefusalBox(result));
        return false;
    }
    window.SetCaption("更新完毕"_cp936);
    boxes.Show(PlainBox("更新包下载完成，即将自动重启！"_cp936));
    std::error_code ignored;
    // The box above waits for the user, and the window may have closed meanwhile; starting the
    // script then would replace and restart a program that was just ended.
    if (window.Closing()) {
        // Ended while the box was open: the program ends as it is, nothing left beside it.
        std::filesystem::remove(download, ignored);
        return false;
    }
    int script = StartReplacementScript(target, download);
    if (script == 0) {
        std::filesystem::remove(download, ignored);
        boxes.Show(PlainBox("无法启动更新脚本 update.sh。\r\n程序没有更新。"_cp936,
                            "更新失败"_cp936, MessageIcon::Warning));
        return false;
    }
    if (options.scriptStarted) options.scriptStarted(script);
    // The script waits for this process to end in any case, so the pause only delays the close.
    std::this_thread::sleep_for(options.closeDelay);
    window.Close();
    return true;
}

}  // namespace varnelo
