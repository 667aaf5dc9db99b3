import { useState } from 'preact/hooks';
import { invokeCommand } from '../bridge';
import { SERVICE_HOST } from '../config';
import * as T from '../texts';

// The purchase and account buttons. Each place that shows them keeps its own error text; every
// press sends its own call.
export function ProviderButtons() {
  const [pageOpenError, setPageOpenError] = useState('');
  const openProviderPage = (page: 'buy' | 'account') => {
    setPageOpenError('');
    invokeCommand('open_subscription_page', { page }).catch(() => {
      setPageOpenError(T.BROWSER_FAILED_PREFIX + SERVICE_HOST + T.BROWSER_FAILED_SUFFIX);
    });
  };
  return (
    <div class="subscription-entry">
      <div class="subscription-actions">
        <button type="button" class="button primary" onClick={() => openProviderPage('buy')}>
          {T.BUTTON_BUY}
        </button>
        <button type="button" class="button secondary" onClick={() => openProviderPage('account')}>
          {T.BUTTON_ACCOUNT}
        </button>
      </div>
      {pageOpenError !== '' && (
        <p class="notice error" role="alert">
          {pageOpenError}
        </p>
      )}
    </div>
  );
}
