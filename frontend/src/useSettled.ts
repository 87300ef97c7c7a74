import { useEffect, useState } from "react";

// The value once it has stayed the same for `ms`: a read keyed by it waits
// for typing or dragging to rest.
export function useSettled<T>(value: T, ms: number): T {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(value), ms);
    return () => clearTimeout(timer);
  }, [value, ms]);
  return settled;
}
