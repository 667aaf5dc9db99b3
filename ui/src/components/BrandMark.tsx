import brandImage from '../assets/tovrin-brand.jpg';
import { BRAND_ALT } from '../texts';

export function BrandMark({ extraClass }: { extraClass?: string }) {
  const className = extraClass ? `tovrin-mark ${extraClass}` : 'tovrin-mark';
  return <img class={className} src={brandImage} alt={BRAND_ALT} />;
}
