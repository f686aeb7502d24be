// Steps of the account page shared by the tests that need a bound address.
import { By, until, type WebDriver } from 'selenium-webdriver'
import { clickFree } from '../harness'

function button(driver: WebDriver, text: string) {
  return driver.wait(until.elementLocated(By.xpath(`//button[normalize-space()='${text}']`)), 20_000)
}

export async function clickWhenEnabled(driver: WebDriver, text: string): Promise<void> {
  const b = await button(driver, text)
  await driver.wait(until.elementIsEnabled(b), 20_000)
  await clickFree(driver, b)
}

/** Accepts the agreement and opens the account page. */
export async function openAccountPage(driver: WebDriver): Promise<void> {
  const agree = await driver.wait(until.elementLocated(By.css('.agreement-check input')), 30_000)
  await driver.wait(until.elementIsVisible(agree), 20_000)
  await agree.click()
  await clickWhenEnabled(driver, '同意并继续')
  const sidebar = await driver.wait(until.elementLocated(By.css('button[aria-label="账号"]')), 20_000)
  await driver.wait(until.elementIsEnabled(sidebar), 20_000)
  await sidebar.click()
  await driver.wait(until.elementLocated(By.css('[data-page="account"] input[type="email"]')), 20_000)
}

/** Binds an address with a code, from the open account page. */
export async function bind(driver: WebDriver, address: string, code: string): Promise<void> {
  const field = await driver.findElement(By.css('[data-page="account"] input[type="email"]'))
  await field.sendKeys(address)
  await clickWhenEnabled(driver, '发送验证码')
  const banner = await driver.wait(until.elementLocated(By.css('[data-testid="account-banner"]')), 20_000)
  await driver.wait(until.elementTextIs(banner, '验证码已发送'), 20_000)
  const codeField = await driver.findElement(By.css('input[placeholder="6 位数字"]'))
  await codeField.sendKeys(code)
  await clickWhenEnabled(driver, '验证并绑定')
}

