// bench_inbox_page.h - an inbox page of any number of rows with the simulated site's markup,
// for the scraping benchmarks.
#pragma once

#include <cstdio>
#include <string>

// One inbox page as the simulated site writes it: a script in the head, a header table, and
// `rows` message rows with every third one unread (subject and size in bold).
inline std::string inbox_page(int rows) {
  const std::string sid = "5f0c2a9e81d4b7c3a6e09f12";
  const std::string cgi = "/cgi-bin/webmail?ID=" + sid;
  std::string page =
      "<html>\n<head>\n<title>Zarneo Webmail - Inbox</title>\n"
      "<script type=\"text/javascript\">\nfunction checkAll(f) { for (var i = 0; i < "
      "f.elements.length; i++) f.elements[i].checked = true; }\n</script>\n"
      "<!-- Zarneo Webmail 4.2 -->\n</head>\n<body bgcolor=\"#ffffff\">\n"
      "<table width=\"100%\"><tr><td>Inbox of bench@zarneo.example</td>\n"
      "<td align=\"right\">Page 1 of 1</td></tr></table>\n"
      "<form method=\"get\" action=\"/cgi-bin/webmail\">\n"
      "<input type=\"hidden\" name=\"ID\" value=\"" +
      sid +
      "\">\n<table class=\"msglist\" width=\"100%\" cellspacing=\"0\">\n"
      "<tr><th><a href=\"javascript:checkAll(document.forms[0])\">All</a></th><th>Subject</th>\n"
      "<th>From</th><th>Date</th><th>Size</th></tr>\n";
  for (int i = 0; i < rows; ++i) {
    char uid[32];
    std::snprintf(uid, sizeof uid, "%06d.%08x", i + 1, 0x9e3779b9u * static_cast<unsigned>(i));
    const bool unread = i % 3 == 0;
    const std::string b = unread ? "<b>" : "", eb = unread ? "</b>" : "";
    const std::string nowrap = i % 2 ? " nowrap" : "";
    page += std::string("<tr bgcolor=\"") + (i % 2 ? "#eef2f7" : "#ffffff") + "\" class=\"" +
            (unread ? "unread" : "read") + "\"><td><input type=\"checkbox\" name=\"sel\" value=\"" +
            uid + "\"></td><td>" + b + "<a href=\"" + cgi +
            "&Act_View=1&Folder=INBOX&msgid=" + uid + "&Sort=date\">Generated message " +
            std::to_string(i + 1) + " of " + std::to_string(600 + i * 37 % 6000) + " bytes</a>" +
            eb + "</td><td" + nowrap + ">Generator</td><td" + nowrap +
            ">21/12/2026 10:" + std::to_string(10 + i % 50) + "</td><td align=\"right\"" + nowrap +
            ">" + b + std::to_string(1 + i % 97) + (i % 2 ? " KB" : "KB") + eb + "</td></tr>\n";
  }
  return page + "</table>\n</form>\n<p> <a href=\"/cgi-bin/webmail?ID=" + sid +
         "&Act_Msgs=1&Folder=Sent\">Sent</a></p>\n</body>\n</html>\n";
}
