// Saving a stored medium to the computer: the window's save dialog
// (`SaveOwnedMedia`) with its shell, else a download of the file route
// under the given name (a blob link, so the request carries what the
// page's requests carry). The answer is the text to show.
import { resourceFileUrl } from "./api";
import { hasNativeShell, saveOwnedMedia, shellErrorText } from "./shell";

export async function downloadStored(resourceId: string, name: string) {
  const response = await fetch(resourceFileUrl(resourceId));
  if (!response.ok) throw new Error("下载失败");
  const url = URL.createObjectURL(await response.blob());
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

export async function saveToComputer(title: string, resourceId: string): Promise<string> {
  try {
    if (!hasNativeShell()) {
      await downloadStored(resourceId, title);
      return "";
    }
    return (await saveOwnedMedia(title, resourceId)) ? "已保存" : "";
  } catch (e) {
    return shellErrorText(e);
  }
}
