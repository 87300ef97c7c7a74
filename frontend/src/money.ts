// An amount of money as every price line of the page says it: yuan as
// "元" after the amount, as the model prices and the wallet do; another
// currency by its code. An estimate that names none is in yuan.
export function moneyText(amount: string, currency?: string): string {
  const code = (currency ?? "").trim().toUpperCase();
  if (code === "" || code === "CNY") return `${amount} 元`;
  return `${amount} ${code}`;
}
