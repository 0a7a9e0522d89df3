// Replies as mail programs write them, in the footers' languages and the common European ones:
// each row a layout, the words the sender wrote and whether they ask to stop.
#include "common/reply_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmarsh::reply {
namespace {

// One case of the tables below. The body goes to from_plain or from_html, own_text is compared
// with the result exactly, and stop with what says_stop makes of that result. The name appears
// only in failure messages, so it should tell the row apart from the others.
struct Layout {
  const char* name;
  std::string body;
  // Own lines are joined by single spaces and blank lines vanish, so "STOP", a blank line and
  // "Thanks" are expected as "STOP Thanks". An empty string means that nothing in the body counts
  // as the sender's own.
  std::string own_text;
  // Judged on the own text alone: a body whose only STOP stands in the quote expects false here.
  bool stop;
};

// The two line breaks in front end the attribution and leave a blank line, and the last one lets a
// row append its own text below the quote. The quoted footer holds the word STOP, so a single
// quoted line that slips through changes own_text and can no longer pass for the reply.
const std::string kQuote = "\n\n> Hello Ann,\n> Our prices for 2027.\n> Reply STOP to stop receiving these emails.\n";

// These rows call from_plain with the body alone. Nothing is known here of who sent the original
// or what it said, so phrases, header labels, separators and ">" marks have to do all the work.
TEST(ReplyText, PlainTextLayouts) {
  // says_stop wants the whole own text to be the word: letter case and trailing ".", "," and "!"
  // do not matter, as in "sToP.,!", but a question mark, a second word or a further line makes it
  // false. The German "Stopp bitte" is false too. Line ends come as \n, \r\n and a bare \r. Own
  // text may stand above the quote or, in the bottom-posted rows, below it. Answers between quoted
  // lines are all kept: "Yes" and "No" give "Yes No".
  const Layout layouts[] = {
      // Attribution lines of the footers' languages and the European ones.
      {"English, Gmail", "STOP\r\n\r\nOn Tue, 15 Dec 2026 at 09:34, Sender Desk <sender@quillmarsh.test> wrote:" + kQuote,
       "STOP", true},
      {"English, wrapped attribution",
       "STOP\n\nOn Tue, Dec 15, 2026 at 9:34 AM Sender Desk <\nsender@quillmarsh.test> wrote:" + kQuote, "STOP", true},
      {"Malay, Gmail", "STOP\n\nPada Sel, 15 Dis 2026 pada 9:34 PG, Sender Desk <sender@quillmarsh.test> menulis:" + kQuote,
       "STOP", true},
      {"Simplified Chinese, Gmail", "STOP\n\nSender Desk <sender@quillmarsh.test> 于2026年12月15日周二 09:34写道：" + kQuote,
       "STOP", true},
      {"Traditional Chinese, Gmail", "Stop\n\nSender Desk <sender@quillmarsh.test> 於 2026年12月15日 週二 上午9:34寫道：" + kQuote,
       "Stop", true},
      {"German, Gmail", "STOP\n\nAm Di., 15. Dez. 2026 um 09:34 Uhr schrieb Sender Desk <sender@quillmarsh.test>:" + kQuote,
       "STOP", true},
      {"German, Thunderbird", "Stopp bitte\n\nAm 15.12.26 um 09:34 schrieb Sender Desk:" + kQuote, "Stopp bitte", false},
      {"French, Gmail", "Merci, c'est noté.\n\nLe mar. 15 déc. 2026 à 09:34, Sender Desk <sender@quillmarsh.test> a écrit :" +
           kQuote, "Merci, c'est noté.", false},
      {"Spanish, Gmail", "STOP\n\nEl mar, 15 dic 2026 a las 9:34, Sender Desk (<sender@quillmarsh.test>) escribió:" + kQuote,
       "STOP", true},
      {"Portuguese, Gmail", "STOP\n\nEm ter., 15 de dez. de 2026 às 09:34, Sender Desk <sender@quillmarsh.test> escreveu:" +
           kQuote, "STOP", true},
      {"Italian, Gmail", "STOP\n\nIl giorno mar 15 dic 2026 alle ore 09:34 Sender Desk <sender@quillmarsh.test> ha scritto:" +
           kQuote, "STOP", true},
      {"Dutch, Gmail", "STOP\n\nOp di 15 dec 2026 om 09:34 schreef Sender Desk <sender@quillmarsh.test>:" + kQuote, "STOP",
       true},
      {"Dutch, Apple Mail", "STOP\n\nOp 15 dec. 2026 om 09:34 heeft Sender Desk <sender@quillmarsh.test> het volgende "
                            "geschreven:" + kQuote, "STOP", true},
      {"Indonesian, Gmail", "STOP\n\nPada tanggal Sel, 15 Des 2026 pukul 09.34 Sender Desk <sender@quillmarsh.test> menulis:" +
           kQuote, "STOP", true},
      // Separators and header blocks above an unquoted original.
      {"Chinese mail program, original-message block",
       "STOP\n\n\n------------------ 原始邮件 ------------------\n发件人: \"Sender Desk\"<sender@quillmarsh.test>;\n"
       "发送时间: 2026年12月15日(星期二) 上午9:34\n收件人: \"ann\"<ann@example.com>;\n主题: Prices\n\nHello Ann\n",
       "STOP", true},
      {"Outlook, English", "STOP\r\n\r\n________________________________\r\nFrom: Sender Desk <sender@quillmarsh.test>\r\n"
                           "Sent: Tuesday, December 15, 2026 9:34 AM\r\nTo: Ann\r\nSubject: Prices\r\n\r\nHello Ann\r\n",
       "STOP", true},
      {"Outlook, German header block", "STOP\n\nVon: Sender Desk\nGesendet: Dienstag, 15. Dezember 2026 09:34\nAn: Ann\n"
                                       "Betreff: Preise\n\nHallo Ann\n", "STOP", true},
      {"Outlook, French original", "stop\n\n-----Message d'origine-----\nDe : Sender Desk\nEnvoyé : mardi\n\nBonjour\n", "stop",
       true},
      {"Outlook, Spanish header block", "STOP\n\nDe: Sender Desk <sender@quillmarsh.test>\nEnviado: martes\n\nHola\n", "STOP",
       true},
      {"Outlook, Malay header block", "STOP\n\nDaripada: Sender Desk\nDihantar: Selasa\nKepada: Ann\n\nHai\n", "STOP", true},
      {"Outlook, English, the date line first", "STOP\n\nSent: Tuesday, December 15, 2026 9:34 AM\nFrom: Sender Desk\n"
                                                "To: Ann\nSubject: Prices\n\nHello Ann\n", "STOP", true},
      {"a sentence that opens like a header field", "De: nada, gracias\nSTOP\n", "De: nada, gracias STOP", false},
      // Mobile signatures above a quote.
      {"iPhone, German", "STOP\n\nVon meinem iPhone gesendet\n\n> Am 15.12.2026 um 09:34 schrieb Sender Desk:\n>\n> Hallo\n",
       "STOP", true},
      {"iPhone, French", "Stop.\n\nEnvoyé de mon iPhone\n\n> Le 15 déc. 2026 à 09:34, Sender Desk a écrit :\n", "Stop.",
       true},
      {"Chinese phone", "STOP\n\n发自我的iPhone\n" + kQuote, "STOP", true},
      // Bottom posting: nothing above the quote, the reply below it.
      {"bottom-posted", "On Tue, 15 Dec 2026 at 09:34, Sender Desk <sender@quillmarsh.test> wrote:" + kQuote + "\nSTOP\n",
       "STOP", true},
      {"bottom-posted, Malay, with signature",
       "Pada Sel, 15 Dis 2026 pada 9:34 PG, Sender Desk <sender@quillmarsh.test> menulis:" + kQuote + "Stop!\n-- \nAnn\n",
       "Stop!", true},
      {"bottom-posted without attribution", "> Reply STOP to stop receiving these emails.\n\nstop\n", "stop", true},
      {"an attribution over no quote", "On Monday, Ann wrote:\nHello\n", "", false},
      // Forwarded messages.
      {"forwarded, Gmail", "---------- Forwarded message ---------\nFrom: Sender Desk <sender@quillmarsh.test>\n"
                           "Date: Tue, 15 Dec 2026\nSubject: Prices\n\nReply STOP to stop receiving these emails.\n", "",
       false},
      {"forwarded with a note, German", "Schau mal\n\n---------- Weitergeleitete Nachricht ---------\nVon: Sender Desk\n",
       "Schau mal", false},
      {"forwarded, Apple Mail", "Look at this\n\nBegin forwarded message:\n\nFrom: Sender Desk\n", "Look at this", false},
      // What only quotes STOP, and what says more than STOP.
      {"only a quoted STOP", "> STOP", "", false},
      {"only a quoted STOP under an attribution", "On Tue, 15 Dec 2026, Sender Desk wrote:\n> STOP\n", "", false},
      {"a question with the keyword", "How much are the prices?\n\nOn Tue, 15 Dec 2026, Sender Desk wrote:" + kQuote,
       "How much are the prices?", false},
      {"interleaved answers", "> Question one?\nYes\n> Question two?\nNo\n", "Yes No", false},
      // Earlier rules that still hold.
      {"period, quote header, quoted lines", "Stop.\r\n\r\nOn Monday, Ann wrote:\r\n> Hello\r\n> there", "Stop.", true},
      {"a second line", "STOP\n\nThanks", "STOP Thanks", false},
      {"signature marker", "STOP!!!\n--\nAnn Lee\n", "STOP!!!", true},
      {"outlook original", "stop\r-----Original Message-----\rFrom: x", "stop", true},
      {"from line", "  stop  \nFrom: news@example.com", "stop", true},
      {"mobile signature", "Stop\nSent from my phone", "Stop", true},
      {"a question mark", "STOP?", "STOP?", false},
      {"mixed punctuation", "sToP.,!", "sToP.,!", true},
      {"stop and a word", "STOP please", "STOP please", false},
  };
  for (const auto& layout : layouts) {
    EXPECT_EQ(from_plain(layout.body), layout.own_text) << layout.name;
    // The verdict is taken from from_plain's own result, not from the expected text, so this
    // checks the two functions chained together, and a wrong extraction may fail both
    // expectations.
    EXPECT_EQ(says_stop(from_plain(layout.body)), layout.stop) << layout.name;
  }
}

// Here the markup gives the structure: blocks and br act as line breaks, quote containers are left
// out, and what stays is joined with spaces as in the plain case. The plain-text phrases still
// matter, since an attribution may sit in a container that no rule knows.
TEST(ReplyText, HtmlLayouts) {
  // The sender's address is split over an anchor element and its angle brackets are entities, so
  // the line reads as an attribution ending in "wrote:" only once tags are dropped and entities
  // decoded.
  const std::string gmail_attr =
      "<div dir=\"ltr\" class=\"gmail_attr\">On Tue, 15 Dec 2026 at 09:34, Sender Desk &lt;<a "
      "href=\"mailto:sender@quillmarsh.test\">sender@quillmarsh.test</a>&gt; wrote:<br></div>";
  // The footer inside asks for STOP, so a blockquote that was read as text would show in own_text
  // at once.
  const std::string gmail_quote = "<blockquote class=\"gmail_quote\" style=\"margin:0px 0px 0px 0.8ex\">Hello Ann<br>"
                                  "Reply STOP to stop receiving these emails.</blockquote>";
  // A quote container does not swallow all it holds: in the bottom-posted Gmail row STOP follows
  // the blockquote inside the gmail_quote div and is still the reply. Entities are decoded in one
  // pass, so &amp;lt; ends as &lt; and is not decoded again, while &#83;TOP becomes STOP. An
  // unfinished tag at the end is dropped and the STOP before it kept. Comments, scripts and style
  // sheets are no text, which matters for the row whose only STOP is in a comment.
  const Layout layouts[] = {
      {"Gmail", "<div dir=\"ltr\">STOP</div><br><div class=\"gmail_quote gmail_quote_container\">" + gmail_attr +
                    gmail_quote + "</div>", "STOP", true},
      {"Gmail, bottom-posted", "<div dir=\"ltr\"><br></div><div class=\"gmail_quote\">" + gmail_attr + gmail_quote +
                                   "<div><br></div><div>STOP</div></div>", "STOP", true},
      {"Gmail, Malay attribution of an unknown container", "<div>STOP</div><div><div>Pada Sel, 15 Dis 2026 pada 9:34 PG, "
                                                           "Sender Desk menulis:</div>" + gmail_quote + "</div>", "STOP",
       true},
      {"Gmail signature", "<div>Stop</div><div class=\"gmail_signature\" data-smartmail=\"gmail_signature\">Ann</div>",
       "Stop", true},
      {"Outlook, with its style sheet",
       "<html><head><meta charset=\"utf-8\"><style>p.MsoNormal {margin:0cm;}</style></head><body><div><p "
       "class=\"MsoNormal\">STOP</p></div><hr style=\"display:inline-block;width:98%\"><div id=\"divRplyFwdMsg\" "
       "dir=\"ltr\"><b>From:</b> Sender Desk<br><b>Sent:</b> Tuesday</div><div>Hello Ann</div></body></html>",
       "STOP", true},
      {"Thunderbird, German", "<p>Stop!</p><div class=\"moz-cite-prefix\">Am 15.12.26 um 09:34 schrieb Sender "
                              "Desk:<br></div><blockquote type=\"cite\">Hallo</blockquote>", "Stop!", true},
      {"Thunderbird, bottom-posted", "<div class=\"moz-cite-prefix\">On 15/12/2026 09:34, Sender Desk wrote:<br></div>"
                                     "<blockquote type=\"cite\">Hello<br>Reply STOP</blockquote><p>STOP</p>", "STOP", true},
      {"Apple Mail", "<div>STOP</div><div><br><blockquote type=\"cite\"><div>On 15 Dec 2026, at 09:34, Sender Desk "
                     "&lt;sender@quillmarsh.test&gt; wrote:</div><div>Hello</div></blockquote></div>", "STOP", true},
      {"Chinese mail program", "<div>STOP</div><div><br></div><div style=\"font-size: 12px;\">------------------&nbsp;"
                               "原始邮件&nbsp;------------------</div><div style=\"background:#efefef;\"><div><b>发件人:</b>"
                               "&nbsp;\"Sender Desk\"</div></div><div>回复 STOP 以停止接收这些电子邮件。</div>", "STOP",
       true},
      {"Yahoo", "<div>STOP</div><div id=\"yahoo_quoted_1\" class=\"yahoo_quoted\"><div>On Tuesday, Sender Desk "
                "wrote:</div><div>Hello</div></div>", "STOP", true},
      {"forwarded, Gmail", "<div dir=\"ltr\"><br><br><div class=\"gmail_quote\"><div dir=\"ltr\" class=\"gmail_attr\">"
                           "---------- Forwarded message ---------<br>From: Sender Desk</div><br>Reply STOP</div></div>",
       "", false},
      {"only a quoted STOP", "<blockquote>STOP</blockquote>", "", false},
      {"a question with the keyword", "<div>Are these the prices?</div>" + gmail_quote, "Are these the prices?", false},
      // Earlier rules that still hold.
      {"gmail quote cut inside its tag", "<div>STOP</div><div class=\"gmail_quote\"><blockquote>old</blockquote></div>",
       "STOP", true},
      {"entities", "<p>&nbsp;stop&#160;&amp;&lt;go&gt;</p>", "stop &<go>", false},
      {"outlook divider", "Stop<div id='divRplyFwdMsg'>From: us</div>", "Stop", true},
      {"a > outside a tag", "STOP > more", "STOP more", false},
      // Markup that is not text.
      {"a comment", "<!-- STOP -->Thanks", "Thanks", false},
      {"an unclosed tag", "STOP<div class=", "STOP", true},
      {"entities decoded once", "&amp;lt;b&#x3E; &#83;TOP", "&lt;b> STOP", false},
      {"script", "<script>var a = 1;</script><p>stop!</p>", "stop!", true},
  };
  for (const auto& layout : layouts) {
    EXPECT_EQ(from_html(layout.body), layout.own_text) << layout.name;
    EXPECT_EQ(says_stop(from_html(layout.body)), layout.stop) << layout.name;
  }
}

// What the program knows about the campaign message a reply answers.
const Senders kSenders{{"sender@quillmarsh.test", "news@quillmarsh.test"}, {"Sender Desk", "Quillmarsh Sales"}, {}};
// The subject of the reply, with its "Re:". Header blocks in the rows carry "Prices for 2027" with
// another prefix or none, so a comparison has to strip prefixes first.
const std::string kSubject = "Re: Prices for 2027";

// The same function with the senders and the subject given. A line can now be taken for an
// attribution because it names a known address, or a known name beside a date, whatever its
// language, so the phrase lists do not have to hold that language.
TEST(ReplyText, QuotesFoundByWhoSentTheOriginalInAnyLanguage) {
  // Naming the sender is not enough by itself: "Dear Sender Desk:" has no date and no quote under
  // it and stays own text. "See you at 9:30" stays as well, though it holds a time and stands
  // right above an attribution. In the Czech row the from field names nobody known, so the subject
  // field has to identify the block. A device line is dropped after other own text, but "Sent from
  // Yahoo Mail on Android" alone is returned as the reply, and a question about an iPhone is kept.
  const Layout layouts[] = {
      // Attribution lines of mail programs in languages no phrase list holds.
      {"Japanese, Gmail", "STOP\n\n2026年12月15日(火) 9:34 Sender Desk <sender@quillmarsh.test>:" + kQuote, "STOP", true},
      {"Korean, Gmail", "STOP\n\n2026년 12월 15일 (화) 오전 9:34, Sender Desk <sender@quillmarsh.test>님이 작성:" + kQuote,
       "STOP", true},
      {"Russian, Gmail", "STOP\n\nвт, 15 дек. 2026 г. в 09:34, Sender Desk <sender@quillmarsh.test>:" + kQuote, "STOP",
       true},
      {"Polish, Gmail", "Stop!\n\nwt., 15 gru 2026 o 09:34 Sender Desk <sender@quillmarsh.test> napisał(a):" + kQuote,
       "Stop!", true},
      {"Turkish, Gmail", "STOP\n\nSender Desk <sender@quillmarsh.test>, 15 Ara 2026 Sal, 09:34 tarihinde şunu yazdı:" +
           kQuote, "STOP", true},
      {"Swedish, Thunderbird, a name and a date", "Tack, det räcker.\n\nDen 2026-12-15 kl. 09:34, skrev Sender Desk:" +
           kQuote, "Tack, det räcker.", false},
      {"Vietnamese, the partner account's name", "STOP\n\nVào 09:34 Th 3, 15 thg 12, 2026 Quillmarsh Sales đã viết:" +
           kQuote, "STOP", true},
      {"Greek, wrapped over two lines", "STOP\n\nΣτις Τρί 15 Δεκ 2026 στις 9:34 π.μ., ο/η Sender Desk\n"
                                       "<news@quillmarsh.test> έγραψε:" + kQuote, "STOP", true},
      {"Arabic", "STOP\n\nفي الثلاثاء، 15 ديسمبر 2026 في 9:34 ص، كتب Sender Desk <sender@quillmarsh.test>:" + kQuote,
       "STOP", true},
      {"Japanese, bottom-posted", "2026年12月15日(火) 9:34 Sender Desk <sender@quillmarsh.test>:" + kQuote + "\nSTOP\n",
       "STOP", true},
      {"Korean, bottom-posted with a device line",
       "2026년 12월 15일 (화) 오전 9:34, Sender Desk <sender@quillmarsh.test>님이 작성:" + kQuote + "\nSTOP\n\niPhone에서 보냄\n",
       "STOP", true},
      {"an own line right above the attribution",
       "See you at 9:30\nSender Desk <sender@quillmarsh.test> 2026-12-15:" + kQuote, "See you at 9:30", false},
      {"a greeting naming the sender is no attribution", "Dear Sender Desk:\nSTOP\n", "Dear Sender Desk: STOP", false},
      // Header blocks above an unquoted original, whichever field comes first.
      {"Outlook, Japanese", "STOP\n\n差出人: Sender Desk <sender@quillmarsh.test>\n送信日時: 2026年12月15日 9:34\n"
                            "宛先: ann@example.com\n件名: Prices for 2027\n\nHello Ann\nOur prices for 2027.\n", "STOP", true},
      {"Outlook, Korean, a thanks", "Thanks, got it.\n\n보낸 사람: Sender Desk <sender@quillmarsh.test>\n"
                                    "보낸 날짜: 2026년 12월 15일 화요일 오전 9:34\n받는 사람: Ann\n제목: Prices for 2027\n\n"
                                    "Our prices for 2027.\n", "Thanks, got it.", false},
      {"Outlook, Russian", "STOP\n\nОт: Sender Desk <sender@quillmarsh.test>\nОтправлено: 15 декабря 2026 г. 9:34\n"
                           "Кому: Ann\nТема: Prices for 2027\n\nЗдравствуйте\n", "STOP", true},
      {"Outlook, German, the date line first", "STOP\n\nGesendet: Dienstag, 15. Dezember 2026 09:34\n"
                                               "Von: Sender Desk <sender@quillmarsh.test>\nAn: Ann\n"
                                               "Betreff: Prices for 2027\n\nHallo\n", "STOP", true},
      {"Czech, no address, the subject anchors it", "STOP\n\nOdesílatel: Obchod\nDatum: 15. 12. 2026\n"
                                                    "Předmět: RE: Prices for 2027\n\nDobrý den\n", "STOP", true},
      {"Finnish, a forward with a note", "Katso tätä\n\nLähettäjä: Quillmarsh Sales\nLähetetty: 15.12.2026\n\nHei\n",
       "Katso tätä", false},
      {"fields of the sender's own", "Name: Ann Lee\nPhone: 555 0100\nSTOP\n", "Name: Ann Lee Phone: 555 0100 STOP",
       false},
      // Device and mail-app signatures in other languages.
      {"iPhone, Japanese", "STOP\n\niPhoneから送信" + kQuote, "STOP", true},
      {"iPhone, Russian", "STOP\n\nОтправлено с iPhone\n", "STOP", true},
      {"Yahoo Mail on Android", "Stop\n\nSent from Yahoo Mail on Android\n", "Stop", true},
      {"Mail for Windows", "STOP\n\nSent from Mail for Windows\n" + kQuote, "STOP", true},
      {"Samsung, Korean", "STOP\n\nSamsung Galaxy 스마트폰에서 보냈습니다.\n" + kQuote, "STOP", true},
      {"iPad, Polish", "STOP\n\nWysłane z iPada\n", "STOP", true},
      {"a question that names a device", "STOP\n\nDoes it work on an iPhone?\n", "STOP Does it work on an iPhone?", false},
      {"a device line alone is the reply", "Sent from Yahoo Mail on Android\n", "Sent from Yahoo Mail on Android", false},
      // STOP as Chinese and Japanese input methods write it.
      {"ideographic full stop", "STOP。\n\n2026年12月15日(火) 9:34 Sender Desk <sender@quillmarsh.test>:" + kQuote, "STOP。",
       true},
      {"full-width letters", "ＳＴＯＰ" + kQuote, "ＳＴＯＰ", true},
      {"full-width marks", "Ｓｔｏｐ！．，", "Ｓｔｏｐ！．，", true},
      {"full-width STOP and more words", "ＳＴＯＰ 谢谢", "ＳＴＯＰ 谢谢", false},
  };
  for (const auto& layout : layouts) {
    EXPECT_EQ(from_plain(layout.body, kSenders, kSubject), layout.own_text) << layout.name;
    // In the full-width rows from_plain returns the letters as written, ＳＴＯＰ. It is says_stop that
    // treats them, and marks such as the ideographic full stop, like their ASCII forms.
    EXPECT_EQ(says_stop(from_plain(layout.body, kSenders, kSubject)), layout.stop) << layout.name;
  }
  // In pre the line breaks are part of the text, and the entities for ">" become quote marks, so
  // after decoding such a body must be read by the rules for plain text. The two div rows have no
  // quote element at all: the header block or the attribution alone marks where the original
  // begins, and what stands below it goes.
  const Layout html[] = {
      {"plain text sent as HTML in pre",
       "<html><body><pre>STOP\n\nвт, 15 дек. 2026 г. в 09:34, Sender Desk &lt;sender@quillmarsh.test&gt;:\n"
       "&gt; Hello Ann,\n&gt; Reply STOP to stop receiving these emails.\n</pre></body></html>", "STOP", true},
      {"pre, bottom-posted", "<pre>&gt; Reply STOP to stop receiving these emails.\r\n\r\nstop\r\n</pre>", "stop", true},
      {"Outlook, Japanese header block",
       "<div>Thanks, got it.</div><div><b>差出人:</b> Sender Desk &lt;sender@quillmarsh.test&gt;<br><b>送信日時:</b> "
       "2026年12月15日 9:34<br><b>件名:</b> Prices for 2027</div><div>Our prices for 2027.</div>", "Thanks, got it.", false},
      {"Gmail, Korean attribution of an unknown container",
       "<div>STOP</div><div>2026년 12월 15일 (화) 오전 9:34, Sender Desk &lt;sender@quillmarsh.test&gt;님이 작성:</div>"
       "<div>Our prices for 2027.</div>", "STOP", true},
  };
  for (const auto& layout : html) {
    EXPECT_EQ(from_html(layout.body, kSenders, kSubject), layout.own_text) << layout.name;
    EXPECT_EQ(says_stop(from_html(layout.body, kSenders, kSubject)), layout.stop) << layout.name;
  }
}

// The campaign message a reply answers, as it was sent, and what mail programs make of it.
const std::string kSentText = "Hello Ann,\n\nOur spring collection arrives on Monday, with new colours for the garden "
                              "chairs.\nOrder before Friday and delivery is free of charge.\n\n"
                              "Reply STOP to stop receiving these emails.\n";
// The same words as kSentText, but with paragraphs for blank lines and a space where the plain
// text breaks after "chairs.". Both forms are hashed, and a quote can come from either.
const std::string kSentHtml = "<p>Hello Ann,</p><p>Our spring collection arrives on Monday, with new colours for the "
                              "garden chairs. Order before Friday and delivery is free of charge.</p>"
                              "<p>Reply STOP to stop receiving these emails.</p>";
// Quoted with its lines wrapped anew, and copied below a header block.
const std::string kQuoted = "\n> Hello Ann,\n>\n> Our spring collection arrives on Monday, with new colours\n"
                            "> for the garden chairs. Order before Friday and delivery is free\n> of charge.\n>\n"
                            "> Reply STOP to stop receiving these emails.\n";
// No ">" marks these lines, so apart from the framing above them only their words show that they
// are not the sender's. The text opens with a blank line, which lets a row put it directly after
// the last header field.
const std::string kCopied = "\n\nHello Ann,\n\nOur spring collection arrives on Monday, with new colours for the "
                            "garden chairs. Order before Friday and delivery is free of charge.\n\nReply STOP to stop "
                            "receiving these emails.\n";
// A bare blockquote without a mail program's class or type attribute, so the rows built on it
// cannot pass by a known container name.
const std::string kQuotedHtml = "<blockquote style=\"margin:0 0 0 .8ex\"><p>Hello Ann,</p><p>Our spring collection "
                                "arrives on Monday, with new colours for the garden chairs. Order before Friday and "
                                "delivery is free of charge.</p><p>Reply STOP to stop receiving these emails.</p>"
                                "</blockquote>";

// Works on a copy, so kSenders keeps its empty original and the tests can read a layout both with
// and without knowledge of the sent text.
Senders sent_by_us() {
  Senders senders = kSenders;
  senders.original = original_text_hashes(kSentText, kSentHtml);
  return senders;
}

// With the sent text known, the quote is found by its words, and the short lines above it can be
// taken as framing even when they name nobody and carry no date. The danger is then the opposite
// one: an own line just above the quote must not be taken for framing, and several rows guard
// that.
TEST(ReplyText, TheQuoteIsWhereTheOriginalsTextStands) {
  // "STOP", or "Hi," and "STOP", right above the quote stay although no attribution stands
  // between. The last row quotes words that were not in the sent text: the marked line is dropped,
  // but "Someone said:" is not recognised as framing and stays, giving "STOP Someone said:", which
  // is no stop. Direction marks and zero-width characters stand around or inside the sender's name
  // in the Hebrew and Persian rows; in the Persian one a plain search for "Sender Desk" would miss
  // it.
  const Layout layouts[] = {
      // An attribution naming only the sender's display name.
      {"Swedish, a name only", "STOP\n\nSender Desk skrev:" + kQuoted, "STOP", true},
      {"Italian, a name only", "Stop\nSender Desk ha scritto:" + kQuoted, "Stop", true},
      {"Polish, a name only, bottom-posted", "Sender Desk napisał:" + kQuoted + "\nSTOP\n", "STOP", true},
      {"Finnish, the partner's name, a thanks", "Kiitos, selvä.\n\nQuillmarsh Sales kirjoitti:" + kQuoted,
       "Kiitos, selvä.", false},
      // An attribution naming nobody.
      {"Danish, you wrote", "STOP\n\nTirsdag den 15. december 2026 kl. 09:34 skrev du:" + kQuoted, "STOP", true},
      {"English, you wrote at the end", "STOP\nYou wrote on Tuesday, 15 December 2026:" + kQuoted, "STOP", true},
      {"Spanish, you wrote, bottom-posted", "El martes escribiste:" + kQuoted + "\nstop\n", "stop", true},
      // Placeholders a translation dropped or wrote in its own words.
      {"Czech, raw placeholders", "STOP\n\nDne $datum, $odesilatel napsal(a):" + kQuoted, "STOP", true},
      {"Polish, raw placeholders, bottom-posted", "W dniu %1$s, %2$s pisze:" + kQuoted + "\nSTOP\n", "STOP", true},
      {"French, its own words", "STOP.\n\nLe jour dit, la personne citée a écrit :" + kQuoted, "STOP.", true},
      // Attributions without a final colon.
      {"English, a full stop", "STOP\n\nSender Desk wrote." + kQuoted, "STOP", true},
      {"Khmer mark", "STOP\n\nSender Desk បានសរសេរ៖" + kQuoted, "STOP", true},
      {"no mark at all, bottom-posted", "On Tuesday Sender Desk wrote" + kQuoted + "\nStop!\n", "Stop!", true},
      {"the colon elsewhere", "STOP\n\nSender Desk: wrote on 15/12/2026 at 09:34" + kQuoted, "STOP", true},
      // Two-line attributions in languages no list holds.
      {"Slovenian, a date line", "STOP\n\n15.12.2026 09:34\nSender Desk je napisal:" + kQuoted, "STOP", true},
      {"Hungarian, a date line, bottom-posted", "2026. december 15., kedd\nSender Desk írta:" + kQuoted + "\nSTOP\n",
       "STOP", true},
      {"Lithuanian, an address line", "STOP\n\n2026-12-15 09:34, sender@quillmarsh.test\nrašė:" + kQuoted, "STOP", true},
      // Forward openings above a header block.
      {"Norwegian forward", "STOP\n\nBegynnelse på videresendt melding:\n\nFra: Sender Desk <sender@quillmarsh.test>\n"
                            "Dato: 15. desember 2026 kl. 09:34\nTil: Ann\nEmne: Spring" + kCopied, "STOP", true},
      {"Brazilian forward, right above", "STOP\nInício da mensagem encaminhada:\nDe: Sender Desk\nData: 15 de dezembro\n"
                                         "Para: Ann" + kCopied, "STOP", true},
      {"Hungarian forward with a note", "Nézd meg\n\nKezdődik a továbbított üzenet:\n\nFeladó: Sender Desk\n"
                                        "Dátum: 2026. december 15.\nTárgy: Spring" + kCopied, "Nézd meg", false},
      // Separators drawn with other characters.
      {"heavy box drawing", "STOP\n\n━━━━━━ Původní zpráva ━━━━━━" + kCopied, "STOP", true},
      {"em dashes", "STOP\n——" + kCopied, "STOP", true},
      {"double lines", "Stop\n\n════ Oprindelig meddelelse ════\nFra: Sender Desk" + kCopied, "Stop", true},
      // Format characters around names, addresses and marks.
      {"Hebrew, direction marks", "STOP\n\n\u200F\u05DE\u05D0\u05EA \u202BSender Desk\u202C \u200E<sender@quillmarsh."
                                  "test>\u200E \u05DB\u05EA\u05D1:\u200F" + kQuoted, "STOP", true},
      {"Persian, isolates and a zero-width space", "STOP\n\n\u2067Sender\u200B Desk\u2069 \u0646\u0648\u0634\u062A\u200C"
                                                  "\u0647:\u2066" + kQuoted, "STOP", true},
      {"English, a no-break and a thin space", "STOP\u200D\n\nOn\u00A0Tue, 15\u2009Dec 2026, Sender\u00A0Desk wrote:\u2060" +
           kQuoted, "STOP", true},
      // What the original's text does not change.
      {"a single word right above the quote", "STOP" + kQuoted, "STOP", true},
      {"two own lines right above the quote", "Hi,\nSTOP" + kQuoted, "Hi, STOP", false},
      {"the question is the sender's", "Does the offer hold for tables?\n\nSender Desk skrev:" + kQuoted,
       "Does the offer hold for tables?", false},
      {"interleaved answers", "> Our spring collection arrives on Monday, with new colours\nGreat\n"
                              "> Order before Friday and delivery is free of charge.\nSTOP\n", "Great STOP", false},
      {"a quote of another message", "STOP\n\nSomeone said:\n> Our prices for 2027.\n", "STOP Someone said:", false},
  };
  const Senders senders = sent_by_us();
  for (const auto& layout : layouts) {
    EXPECT_EQ(from_plain(layout.body, senders, kSubject), layout.own_text) << layout.name;
    EXPECT_EQ(says_stop(from_plain(layout.body, senders, kSubject)), layout.stop) << layout.name;
  }
  // Each div is a line, and a div holding only br counts as a blank one. In the row with "Thanks!"
  // that blank line parts the own text from an attribution that names nobody. In two rows the
  // original stands in ordinary divs, so a drawn separator or a header block and the known words
  // have to mark it. The direction marks arrive as numeric references and must be decoded before
  // they can be ignored.
  const Layout html[] = {
      {"a name only above a blockquote", "<div>STOP</div><div>Sender Desk skrev:</div>" + kQuotedHtml, "STOP", true},
      {"a name only, bottom-posted", "<div>Sender Desk napisał:</div>" + kQuotedHtml + "<div><br></div><div>Stop</div>",
       "Stop", true},
      {"nobody named, a blank line the sender wrote between", "<div>Thanks!</div><div><br></div><div>Tirsdag skrev du:"
                                                              "</div>" + kQuotedHtml, "Thanks!", false},
      {"a two-line attribution", "<div>STOP</div><div><br></div><div>15.12.2026 09:34</div><div>Sender Desk je napisal:"
                                 "</div>" + kQuotedHtml, "STOP", true},
      {"an unquoted original below a box-drawn separator", "<div>STOP</div><div>━━━ Původní zpráva ━━━</div>"
                                                           "<div>Hello Ann,</div><div>Our spring collection arrives on "
                                                           "Monday, with new colours for the garden chairs.</div>", "STOP",
       true},
      {"a forward's header block in blocks of its own", "<div>STOP</div><div>Início da mensagem encaminhada:</div>"
                                                         "<div>De: Sender Desk</div><div>Data: 15 de dezembro</div>"
                                                         "<div><br></div><div>Hello Ann,</div><div>Our spring collection "
                                                         "arrives on Monday, with new colours for the garden chairs."
                                                         "</div>", "STOP", true},
      {"direction marks in an attribution container", "<div dir=\"rtl\">STOP</div><div>&#x202B;Sender Desk&#x202C; "
                                                      "&#x200F;کتب&#x200F;</div>" + kQuotedHtml, "STOP", true},
  };
  for (const auto& layout : html) {
    EXPECT_EQ(from_html(layout.body, senders, kSubject), layout.own_text) << layout.name;
    EXPECT_EQ(says_stop(from_html(layout.body, senders, kSubject)), layout.stop) << layout.name;
  }
  // The rows of the anchors and phrase lists read the same with the original's text known.
  EXPECT_EQ(from_plain("STOP\n\nOn Tue, 15 Dec 2026, Sender Desk wrote:" + kQuote, senders, kSubject), "STOP");
}

// What is left when the original's lines, marked or not, and every line that frames them are taken
// away: forms of real mail programs' reply and forward templates, in their languages, with the own
// text above, below and between, saying STOP, thanks or asking a question that holds a rule's word.
TEST(ReplyText, TheOwnTextIsWhatTheOriginalAndItsFramingLeave) {
  // Quotes rewrapped at 72 and 76 columns: continuation lines lost their ">", and ">" without a space.
  const std::string rewrapped = "\n> Hello Ann,\n>\n> Our spring collection arrives on Monday, with new colours for the\n"
                                "garden chairs.\n> Order before Friday and delivery is free of\ncharge.\n>\n"
                                "> Reply STOP to stop receiving these emails.\n";
  // Harder than the other rewrapped quote: ">" has no space after it, and the lines "with new
  // colours for the garden chairs. Order before" and "these emails." have lost their mark, so they
  // look like the sender's. Because a row appends STOP directly after "these emails.", the end of
  // the quote can be told only by its words.
  const std::string rewrapped_tight = "\n>Hello Ann,\n>Our spring collection arrives on Monday,\nwith new colours for "
                                      "the garden chairs. Order before\n>Friday and delivery is free of charge.\n"
                                      ">Reply STOP to stop receiving\nthese emails.\n";
  // The extra line break leaves a blank line between the copied message and a closing separator.
  const std::string copied_end = kCopied + "\n";
  // Starts with a blank line after the opening separator and ends without a line break, because
  // kCopied brings the blank line that closes a header block.
  const std::string mutt_header = "\n\nDate: Tue, 15 Dec 2026 09:34:00 +0100\nFrom: Sender Desk <sender@quillmarsh.test>\n"
                                  "To: Ann <ann@example.org>\nSubject: Prices for 2027";
  // A question may share words with the original and still be the sender's: "Is delivery free to
  // Norway too?" stays beside "delivery is free of charge". A full sentence of the original goes
  // even without a mark or an attribution, as in the row where it stands alone under STOP. A
  // closing separator does not end the reading: in the Japanese row STOP comes after it and is the
  // reply. In the Claws and Horde rows the line break at the row's end and the one that opens
  // kQuoted make a blank line between attribution and quote.
  const Layout layouts[] = {
      // Rewrapped quotes, own text below, between and above.
      {"Thunderbird, rewrapped, STOP below", "On 15/12/2026 09:34, Sender Desk wrote:" + rewrapped + "\nSTOP\n", "STOP",
       true},
      {"Thunderbird, rewrapped, thanks below", "On 15/12/2026 09:34, Sender Desk wrote:" + rewrapped + "\nThanks!\n",
       "Thanks!", false},
      {"rewrapped, a question below", "Sender Desk skrev:" + rewrapped + "\nIs delivery free to Norway too?\n",
       "Is delivery free to Norway too?", false},
      {"rewrapped without spaces, STOP right below", "Sender Desk napisał:" + rewrapped_tight + "STOP\n", "STOP", true},
      {"rewrapped, STOP above", "STOP\n\nAm 15.12.2026 um 09:34 schrieb Sender Desk:" + rewrapped, "STOP", true},
      {"rewrapped, an answer between", "> Our spring collection arrives on Monday, with new colours for the\n"
                                       "garden chairs.\nDo they come in green?\n> Order before Friday and delivery is "
                                       "free of\ncharge.\n", "Do they come in green?", false},
      {"a line of the original left standing below", "STOP\n\nOur spring collection arrives on Monday, with new colours "
                                                     "for the garden chairs.\n", "STOP", true},
      // Mutt's forward block, opening and closing separators, in its catalogs' languages.
      {"Mutt, English", "STOP\n\n----- Forwarded message from Sender Desk <sender@quillmarsh.test> -----" + mutt_header +
           copied_end + "----- End forwarded message -----\n", "STOP", true},
      {"Mutt, German", "STOP\n\n----- Weitergeleitete Nachricht von Sender Desk <sender@quillmarsh.test> -----" +
           mutt_header + copied_end + "----- Ende weitergeleitete Nachricht -----\n", "STOP", true},
      {"Mutt, French", "Stop.\n\n----- Message transféré de Sender Desk <sender@quillmarsh.test> -----" + mutt_header +
           copied_end + "----- Fin du message transféré -----\n", "Stop.", true},
      {"Mutt, Czech, a question", "Platí doprava zdarma i na Slovensko?\n\n----- Přeposlaná zpráva od Sender Desk "
                                  "<sender@quillmarsh.test> -----" + mutt_header + copied_end +
           "----- Konec přeposlané zprávy -----\n", "Platí doprava zdarma i na Slovensko?", false},
      {"Mutt, Japanese, STOP below the closing line", "----- Sender Desk <sender@quillmarsh.test> からの転送メッセージ -----" +
           mutt_header + copied_end + "----- 転送メッセージの終わり -----\n\nSTOP\n", "STOP", true},
      // Balsa's forward header block.
      {"Balsa", "STOP\n\n------forwarded message from Sender Desk------\nDate: Tue, 15 Dec 2026 09:34:00 +0100\n"
                "Subject: Prices for 2027\nFrom: Sender Desk <sender@quillmarsh.test>\nTo: ann@example.org\n"
                "Message-ID: <quillmarsh.c1.d1@quillmarsh.test>" + kCopied, "STOP", true},
      {"Balsa, Spanish", "Gracias\n\n------mensaje reenviado de Sender Desk------\nFecha: 15 dic 2026\n"
                         "Asunto: Prices for 2027\nDe: Sender Desk <sender@quillmarsh.test>" + kCopied, "Gracias", false},
      // Claws Mail's two-line attribution, a blank line above the quote.
      {"Claws, Catalan", "STOP\n\nEl dt., 15 de des. 2026 09:34:00 +0100\nSender Desk <sender@quillmarsh.test> va "
                         "escriure el següent:\n" + kQuoted, "STOP", true},
      {"Claws, Czech", "STOP\n\nDne Tue, 15 Dec 2026 09:34:00 +0100\nSender Desk <sender@quillmarsh.test> napsal(a):\n" +
           kQuoted, "STOP", true},
      {"Claws, Danish", "STOP\n\nDen Tue, 15 Dec 2026 09:34:00 +0100\nskrev Sender Desk <sender@quillmarsh.test>:\n" +
           kQuoted, "STOP", true},
      {"Claws, Greek", "STOP\n\nΣτις Tue, 15 Dec 2026 09:34:00 +0100\nο/η Sender Desk <sender@quillmarsh.test> "
                       "έγραψε:\n" + kQuoted, "STOP", true},
      {"Claws, Finnish, thanks", "Kiitos!\n\nTue, 15 Dec 2026 09:34:00 +0100\nSender Desk <sender@quillmarsh.test> "
                                 "kirjoitti:\n" + kQuoted, "Kiitos!", false},
      {"Claws, Hungarian, bottom-posted", "Tue, 15 Dec 2026 09:34:00 +0100\nSender Desk <sender@quillmarsh.test> írta:\n" +
           kQuoted + "\nSTOP\n", "STOP", true},
      // Attributions in scripts no list holds, a blank line above the quote.
      {"Horde, Khmer", "STOP\n\nសម្រង់ Sender Desk ៖\n" + kQuoted, "STOP", true},
      {"Horde, Amharic", "STOP\n\nSender Desk ጻፈ፥\n" + kQuoted, "STOP", true},
      {"Horde, English", "STOP\n\nQuoting Sender Desk <sender@quillmarsh.test>:\n" + kQuoted, "STOP", true},
      // What the framing rule leaves to the sender.
      {"a question naming the sender above a blank line", "Sender Desk, is delivery free?\n\nSender Desk skrev:" +
           kQuoted, "Sender Desk, is delivery free?", false},
      {"STOP, a blank line, thanks", "STOP\n\nThanks\n\nOn Tue, 15 Dec 2026, Sender Desk wrote:" + kQuoted,
       "STOP Thanks", false},
  };
  // Here the senders carry the hashes of the sent text; the next table runs with kSenders, which
  // has none.
  const Senders senders = sent_by_us();
  for (const auto& layout : layouts) {
    EXPECT_EQ(from_plain(layout.body, senders, kSubject), layout.own_text) << layout.name;
    EXPECT_EQ(says_stop(from_plain(layout.body, senders, kSubject)), layout.stop) << layout.name;
  }
  // Where the original's text is not known the anchors read the framing all the same.
  const Layout unknown[] = {
      {"Mutt, no original known", "STOP\n\n----- Forwarded message from Sender Desk <sender@quillmarsh.test> -----" +
           mutt_header + copied_end + "----- End forwarded message -----\n", "STOP", true},
      {"Claws, Catalan, no original known", "STOP\n\nEl dt., 15 de des. 2026 09:34:00 +0100\nSender Desk "
                                            "<sender@quillmarsh.test> va escriure el següent:\n" + kQuote, "STOP", true},
      {"Claws, Danish, no original known", "STOP\n\nDen Tue, 15 Dec 2026 09:34:00 +0100\nskrev Sender Desk "
                                           "<sender@quillmarsh.test>:\n" + kQuote, "STOP", true},
      {"Horde, Khmer, no original known", "STOP\n\nសម្រង់ Sender Desk ៖\n" + kQuote, "STOP", true},
      {"an own line with one number above the attribution", "See you at 9:30\nSender Desk <sender@quillmarsh.test> "
                                                            "2026-12-15:" + kQuote, "See you at 9:30", false},
  };
  // Only the own text is compared in this loop. kSenders holds no hashes, so in the Mutt row,
  // whose original is not marked with ">", the separators and the header block have to account for
  // everything down to the closing line.
  for (const auto& layout : unknown) {
    EXPECT_EQ(from_plain(layout.body, kSenders, kSubject), layout.own_text) << layout.name;
  }
  // HTML: the user's block ends where a reply-header block begins, and keeps its last line.
  const std::string fairemail_header = "<hr><p><b>From:</b> Sender Desk &lt;sender@quillmarsh.test&gt;<br><b>Sent:</b> "
                                       "Tuesday, December 15, 2026 9:34<br><b>To:</b> Ann<br><b>Subject:</b> Prices for "
                                       "2027</p>";
  // The border is a style on a plain div, with no rule element and no id, and the labels are
  // German; the fields inside are what make it a reply header.
  const std::string outlook_box = "<div style=\"border:none;border-top:solid #E1E1E1 1.0pt;padding:3.0pt 0cm 0cm 0cm\">"
                                  "<p><b>Von:</b> Sender Desk<br><b>Gesendet:</b> Dienstag, 15. Dezember 2026 09:34<br>"
                                  "<b>Betreff:</b> Prices for 2027</p></div>";
  // The sent message without its STOP paragraph, so it is an incomplete copy. One row uses it bare
  // below the Outlook box, and others wrap it in a blockquote.
  const std::string original_html = "<p>Hello Ann,</p><p>Our spring collection arrives on Monday, with new colours for "
                                    "the garden chairs. Order before Friday and delivery is free of charge.</p>";
  // The last own line stands right above the header block, where an attribution could stand too,
  // and must not be lost. "Hello," and the question after br are both kept, and "STOP", a blank
  // line and "thanks" give "STOP thanks", which is no stop. Dropping the last line there would
  // turn a thanks into a STOP.
  const Layout html[] = {
      {"FairEmail, a question", "<div>Is delivery free to Norway?</div>" + fairemail_header + kQuotedHtml,
       "Is delivery free to Norway?", false},
      {"FairEmail, two lines", "<div>Hello,<br>is delivery free to Norway?</div>" + fairemail_header + kQuotedHtml,
       "Hello, is delivery free to Norway?", false},
      {"FairEmail, STOP, a blank line, thanks", "<div>STOP<br><br>thanks</div>" + fairemail_header + kQuotedHtml,
       "STOP thanks", false},
      {"FairEmail, STOP", "<div>STOP</div>" + fairemail_header + kQuotedHtml, "STOP", true},
      {"Outlook, a bordered header box", "<div>Danke, bis bald</div>" + outlook_box + original_html, "Danke, bis bald",
       false},
      {"Roundcube, Hebrew", "<div dir=\"rtl\"><p>STOP</p><p id=\"reply-intro\">בתאריך 2026-12-15 09:34, Sender Desk "
                            "כתב/ה:</p><blockquote type=\"cite\" style=\"padding: 0 0.4em; border-left: #1010ff 2px solid;"
                            " margin: 0\">" + original_html + "</blockquote></div>", "STOP", true},
      {"Roundcube, Hebrew, its name only", "<p>STOP</p><p id=\"reply-intro\">Sender Desk כתב/ה:</p><blockquote "
                                           "type=\"cite\">" + original_html + "</blockquote>", "STOP", true},
  };
  for (const auto& layout : html) {
    EXPECT_EQ(from_html(layout.body, senders, kSubject), layout.own_text) << layout.name;
    EXPECT_EQ(says_stop(from_html(layout.body, senders, kSubject)), layout.stop) << layout.name;
    // Each row must read the same without the hashes, because here the markup, the header fields
    // and the sender's name are enough to find the quote.
    EXPECT_EQ(from_html(layout.body, kSenders, kSubject), layout.own_text) << layout.name << ", no original known";
  }
}

// Bounds the size of the hashes: nothing for empty bodies, otherwise a whole number of three-byte
// groups, and at most 600 bytes, or 200 such groups, for a message of thousands of words.
TEST(ReplyText, TheOriginalsTextIsKeptInAFewHundredBytes) {
  EXPECT_EQ(original_text_hashes("", ""), "");
  const std::string hashes = original_text_hashes(kSentText, kSentHtml);
  EXPECT_EQ(hashes.size() % 3, 0u);
  EXPECT_GT(hashes.size(), 0u);
  std::string long_text;
  // Makes 2,000 distinct words with a line break after each twelfth, so the first line runs from
  // word0 to word11. That is nearly 17,000 characters, and the size check passes them both as
  // plain text and as HTML.
  for (int i = 0; i < 2000; ++i) long_text += "word" + std::to_string(i) + (i % 12 == 11 ? "\n" : " ");
  EXPECT_LE(original_text_hashes(long_text, "<p>" + long_text + "</p>").size(), 600u);
  // A long message's quote is found by its opening.
  Senders senders;
  // No addresses, no names and no subject are given here, so nothing but the hashes can tie the
  // quoted words to the sent message.
  senders.original = original_text_hashes(long_text, "");
  // The quoted lines break after word4 and word7, while the sent line runs on to word11, so the
  // match cannot rest on whole lines. "The list says:" goes as framing, and "Ok then" stays
  // although no blank line separates them.
  EXPECT_EQ(from_plain("Ok then\nThe list says:\n> word0 word1 word2 word3 word4\n> word5 word6 word7\n", senders),
            "Ok then");
}

// Format characters and the other spaces do not hide what the lists and anchors know.
TEST(ReplyText, FormatCharactersAndSpacesBeforeAnyReading) {
  // These characters are invisible, yet they would break a plain comparison: the mark after
  // "wrote:" hides the colon at the line's end, and the zero-width spaces split both the name and
  // the address. The last row shows that they are removed from the result as well, since "ST" and
  // "OP" around a word joiner come back as "STOP". Full-width letters, by contrast, are returned
  // as they were written.
  const Layout layouts[] = {
      {"a direction mark after the colon", "STOP\n\nOn Tue, 15 Dec 2026 at 09:34, Sender Desk wrote:\u200F" + kQuote,
       "STOP", true},
      {"embedding marks around the name", "STOP\n\nAm 15.12.2026 um 09:34 schrieb \u202ASender Desk\u202C:" + kQuote,
       "STOP", true},
      {"a zero-width space inside the address", "STOP\n\n2026年12月15日(火) 9:34 Sen\u200Bder Desk <sender@\u200Bquillmarsh.test>:" +
           kQuote, "STOP", true},
      {"a word joiner in the STOP", "ST\u2060OP", "STOP", true},
  };
  for (const auto& layout : layouts) {
    EXPECT_EQ(from_plain(layout.body, kSenders, kSubject), layout.own_text) << layout.name;
    EXPECT_EQ(says_stop(from_plain(layout.body, kSenders, kSubject)), layout.stop) << layout.name;
  }
}

TEST(ReplyText, TheOriginalSubject) {
  // Prefixes are taken off one after another, so "AW: WG: Preise" gives "Preise", and a counter as
  // in "RE[2]:" or "Fwd(2):" belongs to the prefix. Not everything before a colon is one: "2027"
  // has no letters and "a note" is two words, so both stay, as does "Re. nothing: x". The colon
  // may be the full-width one. A subject that is only a prefix leaves an empty string, and spaces
  // at both ends are trimmed.
  const std::pair<std::string, std::string> subjects[] = {
      {"Re: Prices for 2027", "Prices for 2027"}, {"AW: WG: Preise", "Preise"}, {"回复：Prices", "Prices"},
      {"RE[2]: Prices", "Prices"}, {"Ответ: Prices", "Prices"}, {" Prices ", "Prices"}, {"Re:", ""},
      {"2027: plans", "2027: plans"}, {"Re: a note: prices", "a note: prices"},
      // A "." or spaces before the colon, and scripts whose vowel signs are combining marks.
      {"Отв.: Prices", "Prices"}, {"SV : Prices", "Prices"}, {"TR\u00A0: Prices", "Prices"},
      {"ଉତ୍ତର: Prices", "Prices"}, {"பதில்: Prices", "Prices"}, {"RV.: Fwd(2): Prices", "Prices"},
      {"回复 ：Prices", "Prices"}, {"Re. nothing: x", "Re. nothing: x"},
  };
  for (const auto& [subject, original] : subjects) EXPECT_EQ(original_subject(subject), original) << subject;
  // A header block anchored only by the subject is found through such prefixes.
  for (const std::string subject : {"Odp.: Prices for 2027", "SV : Prices for 2027", "ਜਵਾਬ: Prices for 2027"}) {
    // The from field names nobody in kSenders, so only the subject can anchor the block. The
    // passed subject and the one in the block may carry different prefixes and match once both are
    // reduced to "Prices for 2027".
    EXPECT_EQ(from_plain("STOP\n\nOdesílatel: Obchod\nDatum: 15. 12. 2026\nPředmět: Odp.: Prices for 2027\n\nDobrý den\n",
                         kSenders, subject),
              "STOP")
        << subject;
  }
}

// The auto-reply safeguard's reading: what the decision takes as STOP, and any own line that is STOP.
TEST(ReplyText, WhatAsksToStop) {
  // Wider than says_stop on the joined text: "STOP", a blank line and "thanks" is true here, while
  // "STOP thanks" is no stop for says_stop. One own line that is nothing but STOP is enough, so
  // "Please stop" followed by "STOP。" is true and "Stop sending these" is false. Lines of the
  // original do not count: in the last row a line reading STOP stands below a Korean header block
  // and is part of the message being answered.
  const std::pair<std::string, bool> bodies[] = {
      {"STOP\n\nthanks", true},
      {"Thanks, got it.\n\nOn Tue, 15 Dec 2026, Sender Desk wrote:\n> Reply STOP to stop receiving these emails.", false},
      {"Please stop\nSTOP。\n", true},
      {"> STOP", false},
      {"Stop sending these\n", false},
      {"Thanks\n\n보낸 사람: Sender Desk <sender@quillmarsh.test>\n제목: Prices for 2027\n\nReply STOP\nSTOP\n", false},
  };
  for (const auto& [body, stop] : bodies) EXPECT_EQ(asks_to_stop(body, "", kSenders, kSubject), stop) << body;
  // The plain text has run together on one line and shows no line of its own for STOP; the HTML
  // still has one, so the result is true.
  EXPECT_TRUE(asks_to_stop("STOP thanks", "<div>STOP</div><div><br></div><div>thanks</div>", kSenders, kSubject));
}

// reads_plain_text tells which of the two bodies is the one to read, and own_text returns what the
// sender wrote in it. The wrong choice would show: in the flattened line the quote is no longer
// marked, and the footer's words would join the reply.
TEST(ReplyText, TheBodyToReadOfAStoredMessage) {
  const std::string html = "<div>STOP</div><blockquote>Reply STOP to stop receiving these emails.</blockquote>";
  // HTML-only mail is stored with its flattened text on one line: the HTML is read.
  EXPECT_FALSE(reads_plain_text("STOP Reply STOP to stop receiving these emails.", html));
  // In the HTML the blockquote can be left out, so just STOP remains.
  EXPECT_EQ(own_text("STOP Reply STOP to stop receiving these emails.", html), "STOP");
  // Text of nothing but spaces and line breaks does not count as a plain body when there is HTML.
  EXPECT_FALSE(reads_plain_text("  \n", html));
  // Line breaks and a ">" mark show that this text kept its structure, so it is preferred although
  // HTML is there.
  EXPECT_TRUE(reads_plain_text("STOP\r\n\r\n> Reply STOP", html));
  // Without HTML there is nothing else to read, so even a single line is taken as plain text.
  EXPECT_TRUE(reads_plain_text("STOP", ""));
  EXPECT_EQ(own_text("", ""), "");
}

}  // namespace
}  // namespace quillmarsh::reply
