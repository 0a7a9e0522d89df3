// The agreement's text must be scrolled to its end before it can be accepted.
export async function scrollAgreementTo(page, pixelsShort = 0) {
  await page.waitForSelector(".agreement-content");
  await page.$eval(
    ".agreement-content",
    (element, short) => {
      element.scrollTop = element.scrollHeight - element.clientHeight - short;
      element.dispatchEvent(new Event("scroll"));
    },
    pixelsShort,
  );
}

export async function readAgreement(page) {
  await scrollAgreementTo(page, 0);
  await page.waitForSelector(".agreement-actions .primary-button:not([disabled])");
}
